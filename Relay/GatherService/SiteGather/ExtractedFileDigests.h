#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/FileLists/STDFileList.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Formats/ExtractArchive.h"
#include "Shared/Portable/Vantreel/OpenSSL/DigestAlgorithmListParser.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLTypes.h"

class OpenSSLHashReceiver;

// The digests of the files an extraction writes, taken while their bytes pass, so that the check
// of a listed file (CopyListedFiles) need not read it again. Every file written is digested with
// each digest that an entry of the list prefers (SelectPreferredHash of the allowed digests, then
// AuthorizedDigestForHash; usually one for the whole list).
// A record belongs to the file's identity, not to a name: the opening of a file (a later entry of
// the same name, or of another name that reaches the same file) drops its record before the new
// bytes arrive, and only a file written whole gets one. So a record is the digest of what the file
// holds once the extraction ended, as long as only the extraction writes in its folder (a private
// folder of the relay). At most as many records as the list has entries are kept: the files of an
// archive that holds more are checked by reading them.
// The files are those of a version being gathered, flushed with it: the write-back of each file
// written starts at once (FileWritingPath::StartWriteback), so the flush finds little left to do.
// Threads: filled on the extracting thread; Find only after the extraction ended and its thread was
// joined.
class ExtractedFileDigests : public ExtractedFileObserver {
 public:
  ExtractedFileDigests(const STDFileList& list, const DigestAlgorithmList& allowed);
  ~ExtractedFileDigests() override;
  ExtractedFileDigests(const ExtractedFileDigests&) = delete;
  ExtractedFileDigests& operator=(const ExtractedFileDigests&) = delete;

  DataReceiver* FileOpened(const WindowsPlatform::FileWritingPath& file,
                           std::uint64_t size) override;
  void FileWritten(const WindowsPlatform::FileWritingPath& file) override;

  // The digest by `digest` of the file of that identity, as the extraction wrote it; null when
  // there is none.
  const OpenSSLHashValue* Find(const WindowsPlatform::FileIdentity& file,
                               const EVP_MD* digest) const;

 private:
  // Sends a file's bytes to one hasher per digest.
  class Hashers;
  using Key = std::pair<std::uint64_t, std::uint64_t>;

  std::vector<const EVP_MD*> digests_;
  std::unique_ptr<Hashers> hashers_;
  std::size_t maxRecords_;
  // The file opened last is being digested.
  bool hashing_ = false;
  // Per file, the values in the order of `digests_`.
  std::map<Key, std::vector<OpenSSLHashValue>> records_;
};
