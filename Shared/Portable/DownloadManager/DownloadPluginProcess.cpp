/*
 * Hands a batch of downloads to an external program and decodes what it reports. The batch is
 * written as JSON to a temporary file, and the child process gets that file's path in its one
 * argument. Messages coming back are parsed from a reader into one struct whose kind tells which
 * fields were filled. Checking the program's file is a separate call, which starting the process
 * does not make.
 */
#include "Shared/Portable/DownloadManager/DownloadPluginProcess.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "Shared/Portable/Vantreel/Data/UStringBuilder.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileTransfers.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Files/SharedFileHolders.h"
#include "Shared/Portable/Vantreel/JSON/JSONAccessors.h"
#include "Shared/Portable/Vantreel/JSON/JSONWriter.h"
#include "Shared/Portable/Vantreel/JSON/ParseJSON.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"

namespace {

bool IsTrustedOwner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

// Mode 0755 gives false; 0775 gives true because of the group write bit.
bool IsWritableByOthers(mode_t mode) { return (mode & (S_IWGRP | S_IWOTH)) != 0; }

// The result points into the target's hashes and must not outlive them; null when there are none
// or all are empty.
const OpenSSLHashValue* FirstDigest(const DownloadRequestTarget& target) {
  for (const OpenSSLHashValue& hash : target.Hashes()) {
    if (!hash.IsEmpty()) {
      return &hash;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> RefusalOfPluginProgram(UText<UTF8> path) {
  const std::string text = path.StdString();
  if (text.empty() || text.front() != '/') {
    return "not an absolute path";
  }
  std::error_code error;
  // Resolves symbolic links first, so the checks below look at the real file and its real folder,
  // not at a link and the folder holding it.
  const std::filesystem::path real = std::filesystem::canonical(text, error);
  if (error) {
    return "cannot be resolved: " + error.message();
  }
  struct stat file {};
  if (::stat(real.c_str(), &file) != 0) {
    return std::string("cannot be examined: ") + std::strerror(errno);
  }
  if (!S_ISREG(file.st_mode)) {
    return "not a regular file";
  }
  // One execute bit of the three is enough, so passing does not prove that this account may run
  // the file.
  if ((file.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    return "not executable";
  }
  if (!IsTrustedOwner(file.st_uid)) {
    return "not owned by root or the relay's account";
  }
  if (IsWritableByOthers(file.st_mode)) {
    return "writable by group or others";
  }
  // Whoever can write to a folder can replace a file in it whatever the file's own mode, so the
  // folder meets the same owner and mode rules. Only the immediate parent is examined.
  struct stat folder {};
  if (::stat(real.parent_path().c_str(), &folder) != 0) {
    return std::string("its folder cannot be examined: ") + std::strerror(errno);
  }
  if (!IsTrustedOwner(folder.st_uid)) {
    return "its folder is not owned by root or the relay's account";
  }
  if (IsWritableByOthers(folder.st_mode)) {
    return "its folder is writable by group or others";
  }
  return std::nullopt;
}

void WriteDownloadPluginArguments(const FileLocation& argumentFile, std::int64_t batchID,
                                  const FileLocation& inbox, const PluginDownloads& downloads) {
  UStringBuilder<UTF8> text;
  JSONWriter writer(text);
  writer.Begin();
  writer.BeginObject();
  writer.Key("id");
  writer.Integer(batchID);
  writer.Key("inbox");
  writer.String(inbox.Text());
  writer.Key("downloads");
  writer.BeginArray();
  for (const auto& [id, download] : downloads) {
    const DownloadRequestTarget& target = download.target;
    writer.BeginObject();
    writer.Key("id");
    writer.Integer(id);
    writer.Key("file");
    writer.String(download.file.Text());
    writer.Key("url");
    if (target.URL()) {
      writer.String(target.URL()->Text());
    } else {
      writer.Null();
    }
    // At most one digest is sent, under its algorithm's name as the key. Without one, the entry
    // still carries "sha1" with null.
    if (const OpenSSLHashValue* digest = FirstDigest(target)) {
      writer.Key(digest->AlgorithmName());
      WriteHashValue(writer, *digest);
    } else {
      writer.Key("sha1");
      writer.Null();
    }
    WriteOptionalJSONInteger(writer, "size", target.Size());
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  writer.End();
  // The file is opened only once the whole JSON text is built, so a failure while building it
  // leaves the file as it was.
  WindowsPlatform::FileWritingPath file;
  file.CreateOrTruncate(argumentFile);
  WriteStringToOpenFile(text.Text(), file);
}

ChildProcess DownloadPluginProcess(const FileLocation& program, std::int64_t batchID,
                                   const FileLocation& inbox, const PluginDownloads& downloads) {
  const FileLocation argumentFile = CreateTemporaryFile("tarvok");
  ChildProcess process;
  // The deleting holder goes to the process before the file is filled: the child may still read
  // the file after this function returns, so its lifetime follows the process object.
  process.SetTemporaryFile(0, MakeFileDeletingLocation(argumentFile));
  WriteDownloadPluginArguments(argumentFile, batchID, inbox, downloads);
  const std::string argument = "--downloads=" + argumentFile.Text().StdString();
  if (IsLogEnabled(kDebugChannel)) {
    LogLine(kDebugChannel, UText<UTF8>("DownloadPluginProcess: About to run plugin " +
                                       program.Text().StdString() + " with argument " + argument));
  }
  process.Start(program, {CopiedUString<UTF8>(UText<UTF8>(argument))}, false);
  return process;
}

// An unknown "message" value raises nothing here: the result keeps its initial kind and no other
// field is filled.
DownloadPluginMessage ReadDownloadPluginMessage(DataReader& reader) {
  const SharingPtr<JSONValue> root = ParseJSON(reader);
  AutoUString<UTF8> kind;
  GetJSONObjectMember(root, "message", kind);
  DownloadPluginMessage message;
  const std::string_view name = kind.Text().View();
  if (name == "add") {
    message.kind = DownloadPluginMessage::kAdd;
    message.protocol = ReadOptionalJSONStringMember(root, "protocol");
    // The optional read only tests for presence; the value is then read again as a file location.
    // Without the member, the location stays unset.
    if (ReadOptionalJSONStringMember(root, "location")) {
      message.location = GetJSONFileLocation(GetJSONObject(root).Member("location"));
    }
  } else if (name == "remove") {
    message.kind = DownloadPluginMessage::kRemove;
    message.protocol = ReadOptionalJSONStringMember(root, "protocol");
  } else if (name == "status") {
    message.kind = DownloadPluginMessage::kStatus;
    const JSONObject& object = GetJSONObject(root);
    const SharingPtr<JSONValue>& id = object.Member("id");
    // Only an explicit null leaves batchID at its initial value; a missing "id" still goes to
    // GetJSONInt64.
    if (!(id && id->IsNull())) {
      message.batchID = GetJSONInt64(id);
    }
    for (const SharingPtr<JSONValue>& element : GetJSONArray(object.Member("status")).Elements()) {
      const JSONObject& entry = GetJSONObject(element);
      PluginDownloadStatus status;
      status.downloadID = GetJSONInt64(entry.Member("id"));
      status.success = GetJSONBool(entry.Member("success"));
      status.error = ReadOptionalJSONStringMember(element, "error");
      message.statuses.push_back(std::move(status));
    }
  }
  return message;
}
