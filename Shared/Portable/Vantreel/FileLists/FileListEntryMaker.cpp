/*
 * Collects the fields of one entry block in fixed buffers, numbers and digest lists, then checks
 * and combines them when the block ends. Header picks the receiver for each value by field name,
 * and EndHeader turns finished hash texts into digests. End chooses between the plain and UTF-8
 * forms, and either passes a complete entry to the target or drops the block with a log line. The
 * filler, decoders and number maker are shared by the fields, so each value must be finished
 * before the next header starts.
 */
#include "Shared/Portable/Vantreel/FileLists/FileListEntryMaker.h"

#include <utility>

#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"
#include "Shared/Portable/Vantreel/Data/IgnoreLineReceiver.h"
#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/FileLists/FileListCharacterSet.h"
#include "Shared/Portable/Vantreel/FileLists/FileListHashes.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/HTTP/URLTextCoding.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/Text/ByteRange.h"
#include "Shared/Portable/Vantreel/Time/ParseTime.h"

namespace {

enum class Decoding { kCopy, kHex, kBase64 };

// The 256-byte fields and how their values are decoded.
struct TextField {
  // A pointer to member rather than an address, so that one static table serves every maker.
  const char* name;
  BoundedText<FileListEntryMaker::kFieldBytes> FileListEntryMaker::*field;
  Decoding decoding;
};

}  // namespace

// The maker is reused for block after block, so a field not cleared here would leak into the next
// entry that lacks it.
void FileListEntryMaker::Begin(std::uint64_t) {
  for (BoundedText<kFieldBytes>* field :
       {&url_, &utf8URL_, &name_, &utf8Name_, &modified_, &sha1_, &haURLName_, &agentSHA1_,
        &agentTransform_, &encryptedData_}) {
    field->Clear();
  }
  type_.Clear();
  size_ = 0;
  agentSize_ = 0;
  creationVersions_ = ManyVersion();
  modificationVersions_ = ManyVersion();
  hashInfo_.clear();
  agentHashInfo_.clear();
  digests_.clear();
  agentDigests_.clear();
}

DataReceiver& FileListEntryMaker::Header(std::uint64_t, UText<UTF8> name) {
  static const TextField kTextFields[] = {
      {"url", &FileListEntryMaker::url_, Decoding::kCopy},
      {"utf8url", &FileListEntryMaker::utf8URL_, Decoding::kCopy},
      {"name", &FileListEntryMaker::name_, Decoding::kCopy},
      {"utf8name", &FileListEntryMaker::utf8Name_, Decoding::kCopy},
      {"modified", &FileListEntryMaker::modified_, Decoding::kCopy},
      {"haurlname", &FileListEntryMaker::haURLName_, Decoding::kCopy},
      {"sha1", &FileListEntryMaker::sha1_, Decoding::kHex},
      {"hash", &FileListEntryMaker::sha1_, Decoding::kHex},
      {"agent-sha1", &FileListEntryMaker::agentSHA1_, Decoding::kHex},
      {"agent-transform", &FileListEntryMaker::agentTransform_, Decoding::kBase64},
      {"encrypted-data", &FileListEntryMaker::encryptedData_, Decoding::kBase64},
  };
  // "sha1" and "hash" share one buffer, which is emptied when a value begins, so the later of the
  // two wins.
  for (const TextField& text : kTextFields) {
    if (name == UText<UTF8>(text.name)) {
      DataFilter* filter = &copy_;
      if (text.decoding == Decoding::kHex) {
        // The filler does not flush its filter, so a half digit left from an earlier value would
        // otherwise join the first digit of this one.
        hex_.ResetState();
        filter = &hex_;
      } else if (text.decoding == Decoding::kBase64) {
        base64_.Reset();
        filter = &base64_;
      }
      filler_.Attach(this->*text.field, *filter);
      return filler_;
    }
  }
  if (name == UText<UTF8>("type")) {
    // Kept out of the table because its buffer has another capacity and thus another type.
    filler_.Attach(type_, copy_);
    return filler_;
  }
  if (name == UText<UTF8>("size")) {
    number_.SetTarget(size_);
    return number_;
  }
  if (name == UText<UTF8>("agent-size")) {
    number_.SetTarget(agentSize_);
    return number_;
  }
  if (name == UText<UTF8>("creation-versions")) {
    return versions_.SetOutput(creationVersions_);
  }
  if (name == UText<UTF8>("modification-versions")) {
    return versions_.SetOutput(modificationVersions_);
  }
  if (name == UText<UTF8>("hashinfo")) {
    hashInfoReceiver_.SetTarget(hashInfo_);
    return hashInfoReceiver_;
  }
  if (name == UText<UTF8>("agent-hashinfo")) {
    hashInfoReceiver_.SetTarget(agentHashInfo_);
    return hashInfoReceiver_;
  }
  return IgnoreDataReceiver::Instance();
}

void FileListEntryMaker::EndHeader(std::uint64_t) {
  // The call does not say which field ended; a filled text shows it. Clearing the text afterwards
  // keeps the end of the next field from adding the same digest twice. An empty value adds nothing
  // and raises nothing.
  if (!hashInfo_.empty()) {
    AddHashInfo(hashInfo_, digests_);
    hashInfo_.clear();
  } else if (!agentHashInfo_.empty()) {
    AddHashInfo(agentHashInfo_, agentDigests_);
    agentHashInfo_.clear();
  }
}

LineReceiver& FileListEntryMaker::Body(std::uint64_t) { return IgnoreLineReceiver::Instance(); }

void FileListEntryMaker::End(std::uint64_t) {
  if (modificationVersions_.IsZero()) {
    modificationVersions_ = creationVersions_;
  }
  AutoUString<UTF8> url;
  // The UTF-8 form wins and is taken as it stands, without decoding or re-encoding.
  if (!utf8URL_.IsEmpty()) {
    url = utf8URL_.Text();
  } else if (!url_.IsEmpty() && !ConvertURL(url)) {
    // ConvertURL has already logged the reason, so a Drop here would write a second line.
    return;
  }
  if (url.Text().IsEmpty()) {
    return Drop("no URL");
  }
  if (type_.IsEmpty()) {
    return Drop("no type");
  }
  // "name" is required even when "utf8name" is given and will be used instead.
  if (name_.IsEmpty()) {
    return Drop("no name");
  }
  if (modified_.IsEmpty()) {
    return Drop("no modification time");
  }
  AutoUString<UTF8> nameText;
  if (!utf8Name_.IsEmpty()) {
    nameText = URLDecodeText(utf8Name_.Text());
  } else if (!DecodeContentText(name_.Text(), nameText)) {
    return Drop("name not in the content-file character set");
  }
  // Runs after all hash fields were read, so the order of "sha1" and "hashinfo" in the block does
  // not matter.
  if (!sha1_.IsEmpty() && !HashListHasSHA1(digests_)) {
    digests_.emplace_back(sha1_.Text(), kSHA1NID);
  }
  const Time modified = static_cast<Time>(ParseTime(modified_.Text()));
  FileListEntry entry(type_.Text(), url, nameText, modified, size_, std::move(digests_),
                      creationVersions_, modificationVersions_, haURLName_.Text());
  // Can be tested only after the split: "dir/" passes the check for a missing name but leaves
  // nothing after its separator.
  if (entry.fileName.IsEmpty()) {
    return Drop("no file name");
  }
  // Without a transform, the agent size and agent digests that were read are not passed on.
  if (agentTransform_.IsEmpty()) {
    entry.encryptedData = encryptedData_.Text().StdString();
  } else {
    if (!agentSHA1_.IsEmpty() && !HashListHasSHA1(agentDigests_)) {
      agentDigests_.emplace_back(agentSHA1_.Text(), kSHA1NID);
    }
    entry.transform = ParseSTDFileTransform(agentTransform_.Text());
    entry.agentSize = agentSize_;
    entry.agentDigests = std::move(agentDigests_);
  }
  target_->OnEntry(std::move(entry));
}

bool FileListEntryMaker::DecodeContentText(UText<UTF8> encoded, AutoUString<UTF8>& text) {
  const CopiedUString<UTF8> bytes = URLDecodeText(encoded);
  // The converter is kept for later blocks. Stopping at an invalid character makes bad text a
  // failure, which the callers turn into a dropped entry.
  if (!contentCharset_.has_value()) {
    contentCharset_.emplace(FileListCharacterSet(), InvalidCharacterAction::StopOnInvalidCharacter);
  }
  return contentCharset_->ToUTF8(bytes, text).Succeeded();
}

// Logs the drop itself on each failing path, so the caller only has to stop.
bool FileListEntryMaker::ConvertURL(AutoUString<UTF8>& url) {
  AutoUString<UTF8> text;
  if (!DecodeContentText(url_.Text(), text)) {
    Drop("URL not in the content-file character set");
    return false;
  }
  // Just the two failures caught below cost a single entry; any other exception passes through and
  // ends the list.
  try {
    url = CanonicalURLPathEncoding(URLInfo(text));
    return true;
  } catch (const InvalidURLInfoUse&) {
  } catch (const URLEncodedDataNonAscii&) {
  }
  Drop("URL cannot be re-encoded");
  return false;
}

void FileListEntryMaker::Drop(const char* reason) const {
  // Tested first so that no line is put together when the channel is off.
  if (!FoundationLog::IsEnabled(kCriticalChannel)) {
    return;
  }
  // The name is logged still percent-encoded, since its decoding may be what failed.
  const UText<UTF8> name = name_.IsEmpty() ? utf8Name_.Text() : name_.Text();
  const std::string line = JoinRanges({"File list entry dropped: ", reason, ": ", name});
  FoundationLog::Write(kCriticalChannel, line);
}
