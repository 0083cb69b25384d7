#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Relay/Downloads/Targets/DownloadRequestTarget.h"
#include "Relay/Downloads/Plugins/CheckedPluginProgram.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Platform/ChildProcess.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

class DataReader;

// What passes between the relay and an external download plug-in: the JSON argument file that
// names a batch's downloads, the start of a checked program (CheckedPluginProgram.h), and the
// "plugin_*" message files that plug-ins drop into the gather inbox. Threads: stateless; the
// callers' thread.

// One download of a batch: its target and the file the plug-in writes (in ActiveDownloads).
struct PluginDownload {
  DownloadRequestTarget target;
  FileLocation file;
};
// A batch's downloads by download ID, in ascending order.
using PluginDownloads = std::map<std::int64_t, PluginDownload>;

// One entry of a "status" message.
struct PluginDownloadStatus {
  std::int64_t downloadID = 0;
  bool success = false;
  std::optional<CopiedUString<UTF8>> error;
};

// A "plugin_*" file as read: kind 1 "add" (protocol, location), 2 "remove" (protocol), 3 "status"
// (batch ID, entries), 0 any other "message" text (compared byte for byte).
struct DownloadPluginMessage {
  static constexpr std::uint32_t kOther = 0;
  static constexpr std::uint32_t kAdd = 1;
  static constexpr std::uint32_t kRemove = 2;
  static constexpr std::uint32_t kStatus = 3;

  std::uint32_t kind = kOther;
  std::optional<FileLocation> location;
  std::optional<CopiedUString<UTF8>> protocol;
  std::optional<std::int64_t> batchID;
  std::vector<PluginDownloadStatus> statuses;
};

// Writes the argument file, replacing what it held: one JSON object without white space, "id"
// (the batch), "inbox", and "downloads" with per download "id", "file", "url" (null without one),
// the first requested digest under its algorithm's name ("sha1": null without any), "size" (null
// without one). A size of 2^63 or more raises NumeralTooLarge; the file layer's failures pass.
void WriteDownloadPluginArguments(const FileLocation& argumentFile, std::int64_t batchID,
                                  const FileLocation& inbox, const PluginDownloads& downloads);

// Starts the checked program for a batch: a new argument file "tarvok…" (0600) in the relay's
// temporary folder, held in the process record's temporary-file slot 0 so that the last copy
// deletes it, then the program at the path that was checked (never the registered link) with the
// one argument "--downloads={file}" (no shell, descriptors 0-2 on the null device). Any failure
// raises, and the argument file is deleted.
ChildProcess DownloadPluginProcess(const CheckedPluginProgram& program, std::int64_t batchID,
                                   const FileLocation& inbox, const PluginDownloads& downloads);

// Reads one message: JSON through ParseJSON; "message" must be a string of an object; "add" reads
// "protocol" and "location" (string or null), "remove" "protocol", "status" "id" (integer or null)
// and "status" (an array of objects with integer "id", boolean "success", "error" string or
// null). A missing member raises NoSuchJSONValue, one of another kind JSONTypeMismatch, an
// integer beyond 64 bits the parser's failure; nothing is returned then.
DownloadPluginMessage ReadDownloadPluginMessage(DataReader& reader);
