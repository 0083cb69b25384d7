#include "Relay/GatherService/SiteGather/CopyListedFiles.h"

#include <algorithm>
#include <exception>
#include <memory>

#include "Relay/GatherService/SiteGather/ExtractedFileDigests.h"
#include "Relay/GatherService/SiteGather/SiteFileList.h"
#include "Shared/Portable/Vantreel/Data/DataTee2.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileLoop.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Formats/FileDataSink.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/AuthorizedDigestAlgorithms.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "Shared/Portable/Vantreel/Threads/Interruptor.h"

namespace {

constexpr std::size_t kCopyBlockBytes = 262144;

// The file being written: removed by any way out unless kept. A failing removal leaves it for the
// caller's check, which refuses it, and for the removal of the private folder it lies in.
class TargetGuard {
 public:
  explicit TargetGuard(const FileLocation& target) : target_(target) {}
  TargetGuard(const TargetGuard&) = delete;
  TargetGuard& operator=(const TargetGuard&) = delete;
  ~TargetGuard() {
    if (kept_) {
      return;
    }
    RemoveQuietly(target_);
  }
  void Keep() noexcept { kept_ = true; }

 private:
  const FileLocation& target_;
  bool kept_ = false;
};

// Sends exactly `size` bytes of the open source from its start to the receiver (begun and ended
// here), polling the interruptor before each block.
void SendListedBytes(WindowsPlatform::FileReadingPath& source, std::uint64_t size,
                     DataReceiver& receiver, Interruptor& interruptor, char* buffer) {
  // The reader sees no more than the listed size, whatever the file holds.
  FileReader reader(source, 0, size);
  receiver.Begin();
  for (std::uint64_t left = size; left != 0;) {
    interruptor.CheckForStop();
    const std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyBlockBytes));
    reader.ReadExactly(buffer, buffer + piece);
    receiver.Write(buffer, buffer + piece);
    left -= piece;
  }
  receiver.End();
}

// Writes exactly `size` bytes of the open source to the target, hashed on the way; true when the
// hash is the expected one. The target is gone again after a mismatch and after any failure. The
// target is not flushed: the caller flushes the version once.
bool WriteChecked(WindowsPlatform::FileReadingPath& source, std::uint64_t size,
                  const FileLocation& target, const OpenSSLHashValue& expected,
                  const EVP_MD* digest, Interruptor& interruptor, WriteRoom& room, char* buffer) {
  TargetGuard guard(target);
  WindowsPlatform::FileWritingPath file(target,
                                        WindowsPlatform::FileWritingPath::CreateOrTruncateTag());
  FileDataSink sink(room, true);
  sink.SetTarget(file, 0);
  OpenSSLHashReceiver hasher(digest);
  DataTee2 tee(sink, hasher);
  SendListedBytes(source, size, tee, interruptor, buffer);
  file.Close();
  if (!(hasher.HashValue() == expected)) {
    return false;
  }
  guard.Keep();
  return true;
}

// The source holds exactly the listed size: it is hashed where it lies, unless its extraction
// digested it already, and, when the hash is the expected one, renamed to the target, so its bytes
// are written once. Only the relay writes in the private folder, so the file renamed is the file
// hashed.
bool MoveChecked(WindowsPlatform::FileReadingPath& source, const FileLocation& sourceLocation,
                 std::uint64_t size, const FileLocation& target, const OpenSSLHashValue& expected,
                 const EVP_MD* digest, const ExtractedFileDigests* written,
                 Interruptor& interruptor, char* buffer) {
  const OpenSSLHashValue* const known =
      written == nullptr ? nullptr : written->Find(source.OpenedIdentity(), digest);
  OpenSSLHashReceiver hasher(digest);
  if (known == nullptr) {
    SendListedBytes(source, size, hasher, interruptor, buffer);
  }
  source.Close();
  if (!((known != nullptr ? *known : hasher.HashValue()) == expected)) {
    return false;
  }
  MoveFileChecked(sourceLocation, target);
  return true;
}

// The top-level name of `location` below `folder`.
std::string TopLevelName(const FileLocation& folder, const FileLocation& location) {
  const std::string relative = location.Text().StdString().substr(folder.Text().Length() + 1);
  return relative.substr(0, relative.find('/'));
}

}  // namespace

UText<UTF8> DescribeListedFileRefusal(ListedFileRefusal why) noexcept {
  switch (why) {
    case ListedFileRefusal::kNoFileName:
      return "names no file of its own";
    case ListedFileRefusal::kMissing:
      return "is missing";
    case ListedFileRefusal::kNoUsableHash:
      return "carries no usable hash";
    case ListedFileRefusal::kTooShort:
      return "is shorter than its listed size";
    case ListedFileRefusal::kHashDiffers:
      return "differs from its listed hash";
  }
  return "is refused";
}

ListedFilesCopy CopyListedFiles(const FileLocation& unpacked, const FileLocation& folder,
                                const STDFileList& list, const DigestAlgorithmList& allowed,
                                Interruptor& interruptor, WriteRoom& room,
                                const ExtractedFileDigests* written) {
  const SiteFileLocator from = SiteFolderLocator(unpacked);
  const SiteFileLocator to = SiteFolderLocator(folder);
  const std::unique_ptr<char[]> buffer(new char[kCopyBlockBytes]);
  // A rename moves the checked file only within one file system; across two it is copied and
  // checked as it is written.
  const bool renameServes = AreOnOneFileSystem(unpacked, folder);
  std::set<std::string> placed;
  ListedFilesCopy copy;
  const auto refuse = [&copy](const FileLocation& target, ListedFileRefusal why) {
    copy.refused.push_back({target, why});
    if (IsLogEnabled(kDebugChannel)) {
      LogMessage(kDebugChannel) << UText<UTF8>("Listed file not taken: ") << target.Text()
                                << UText<UTF8>(": ") << DescribeListedFileRefusal(why);
    }
  };
  for (const FileListEntry& entry : list.Entries()) {
    interruptor.CheckForStop();
    const FileLocation target = to(entry);
    if (target == folder) {
      refuse(target, ListedFileRefusal::kNoFileName);
      continue;
    }
    if (placed.count(target.Text().StdString()) != 0) {
      continue;
    }
    const FileLocation source = from(entry);
    FileItem item;
    if (source == unpacked || !item.Find(source) || item.IsDirectory()) {
      refuse(target, ListedFileRefusal::kMissing);
      continue;
    }
    const OpenSSLHashValue* const expected = SelectPreferredHash(allowed, entry.digests);
    const EVP_MD* const digest = expected == nullptr ? nullptr : AuthorizedDigestForHash(*expected);
    if (digest == nullptr) {
      refuse(target, ListedFileRefusal::kNoUsableHash);
      continue;
    }
    WindowsPlatform::FileReadingPath input(source, false);
    if (input.OpenedSize() < entry.size) {
      refuse(target, ListedFileRefusal::kTooShort);
      continue;
    }
    if (target.Exists()) {
      RemoveItemChecked(target);
    }
    CreateDirectoryChain(target.Parent());
    const bool checked =
        renameServes && input.OpenedSize() == entry.size
            ? MoveChecked(input, source, entry.size, target, *expected, digest, written,
                          interruptor, buffer.get())
            : WriteChecked(input, entry.size, target, *expected, digest, interruptor, room,
                           buffer.get());
    if (!checked) {
      refuse(target, ListedFileRefusal::kHashDiffers);
      continue;
    }
    input.Close();
    FileItem(target).SetLastWriteTime(TruncateToEvenSecond(entry.modified));
    placed.insert(target.Text().StdString());
    copy.taken.insert(TopLevelName(unpacked, source));
  }
  return copy;
}

void LogArchiveEntriesLeftOut(const FileLocation& unpacked, const std::set<std::string>& taken) {
  if (!IsLogEnabled(kDebugChannel)) {
    return;
  }
  for (FileLoop loop(unpacked); loop.HasMore(); loop.Next()) {
    const UText<UTF8> name = loop.Current().NameText();
    if (taken.count(name.StdString()) == 0) {
      LogMessage(kDebugChannel) << UText<UTF8>("Archive entry not listed, left out: ") << name;
    }
  }
}
