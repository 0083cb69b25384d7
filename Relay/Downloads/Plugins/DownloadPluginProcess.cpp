/*
 * Carries a batch to an external program in a JSON argument file and turns the JSON that comes
 * back into a typed message. DownloadPluginProcess creates the file, has
 * WriteDownloadPluginArguments fill it and starts the program with its name;
 * ReadDownloadPluginMessage serves the way back. The batch "id" and the download "id" written here
 * are the numbers a status message has to repeat, since the manager matches on nothing else.
 */
#include "Relay/Downloads/Plugins/DownloadPluginProcess.h"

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

// Empty digests are passed over. The result points into the target's own list, so it is good only
// while the target lives.
const OpenSSLHashValue* FirstDigest(const DownloadRequestTarget& target) {
  for (const OpenSSLHashValue& hash : target.Hashes()) {
    if (!hash.IsEmpty()) {
      return &hash;
    }
  }
  return nullptr;
}

}  // namespace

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
  // The file is opened only once the text is complete, so a value the writer rejects raises before
  // the file is touched.
  WindowsPlatform::FileWritingPath file;
  file.CreateOrTruncate(argumentFile);
  WriteStringToOpenFile(text.Text(), file);
}

ChildProcess DownloadPluginProcess(const CheckedPluginProgram& checked, std::int64_t batchID,
                                   const FileLocation& inbox, const PluginDownloads& downloads) {
  const FileLocation& program = checked.Path();
  const FileLocation argumentFile = CreateTemporaryFile("tarvok");
  ChildProcess process;
  // Attached before the file is filled: if writing or starting raises, the process record is
  // destroyed on the way out and takes the file with it.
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

DownloadPluginMessage ReadDownloadPluginMessage(DataReader& reader) {
  const SharingPtr<JSONValue> root = ParseJSON(reader);
  AutoUString<UTF8> kind;
  GetJSONObjectMember(root, "message", kind);
  DownloadPluginMessage message;
  const std::string_view name = kind.Text().View();
  if (name == "add") {
    message.kind = DownloadPluginMessage::kAdd;
    message.protocol = ReadOptionalJSONStringMember(root, "protocol");
    // Probed as an optional string first, so that a null leaves the location unset instead of
    // reaching the conversion.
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
    // Only an explicit null leaves batchID empty. A missing "id" goes on to GetJSONInt64 and
    // raises.
    if (!(id && id->IsNull())) {
      message.batchID = GetJSONInt64(id);
    }
    // An entry that raises discards the entries already collected, because the message is returned
    // only at the end.
    for (const SharingPtr<JSONValue>& element : GetJSONArray(object.Member("status")).Elements()) {
      const JSONObject& entry = GetJSONObject(element);
      PluginDownloadStatus status;
      status.downloadID = GetJSONInt64(entry.Member("id"));
      status.success = GetJSONBool(entry.Member("success"));
      status.error = ReadOptionalJSONStringMember(element, "error");
      message.statuses.push_back(std::move(status));
    }
  }
  // A name that matched no branch arrives here with kind still kOther and nothing else read.
  return message;
}
