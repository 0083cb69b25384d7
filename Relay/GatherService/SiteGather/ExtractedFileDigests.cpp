/*
 * Hashes files while they are being written, so that a digest can be looked up later without
 * reading the file again. The constructor gathers the distinct digests the list calls for;
 * FileOpened hands out one shared receiver, FileWritten stores its values under the file's device
 * and inode, and Find returns one of them. As the receiver and hashing_ are shared, files must be
 * written one after another.
 */
#include "Relay/GatherService/SiteGather/ExtractedFileDigests.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/OpenSSL/AuthorizedDigestAlgorithms.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"

// Passes the same bytes to one hasher per digest in the order of digests_, so the position Find
// computes there also indexes the values.
class ExtractedFileDigests::Hashers : public DataReceiver {
 public:
  explicit Hashers(const std::vector<const EVP_MD*>& digests) {
    for (const EVP_MD* digest : digests) {
      hashers_.push_back(std::make_unique<OpenSSLHashReceiver>(digest));
    }
  }
  void Begin() override {
    for (const auto& hasher : hashers_) {
      hasher->Begin();
    }
  }
  void Write(const char* begin, const char* end) override {
    for (const auto& hasher : hashers_) {
      hasher->Write(begin, end);
    }
  }
  void End() override {
    for (const auto& hasher : hashers_) {
      hasher->End();
    }
  }
  std::vector<OpenSSLHashValue> Values() {
    std::vector<OpenSSLHashValue> values;
    for (const auto& hasher : hashers_) {
      values.push_back(hasher->HashValue());
    }
    return values;
  }

 private:
  std::vector<std::unique_ptr<OpenSSLHashReceiver>> hashers_;
};

namespace {

std::pair<std::uint64_t, std::uint64_t> KeyOf(const WindowsPlatform::FileIdentity& file) {
  return {file.device, file.inode};
}

}  // namespace

ExtractedFileDigests::ExtractedFileDigests(const STDFileList& list,
                                           const DigestAlgorithmList& allowed)
    : maxRecords_(list.Entries().size()) {
  for (const FileListEntry& entry : list.Entries()) {
    const OpenSSLHashValue* const preferred = SelectPreferredHash(allowed, entry.digests);
    const EVP_MD* const digest =
        preferred == nullptr ? nullptr : AuthorizedDigestForHash(*preferred);
    // Each digest is kept once: a hundred entries that call for the same one lead to a single
    // hasher.
    if (digest != nullptr &&
        std::find(digests_.begin(), digests_.end(), digest) == digests_.end()) {
      digests_.push_back(digest);
    }
  }
  hashers_ = std::make_unique<Hashers>(digests_);
}

ExtractedFileDigests::~ExtractedFileDigests() = default;

DataReceiver* ExtractedFileDigests::FileOpened(const WindowsPlatform::FileWritingPath& file,
                                               std::uint64_t) {
  // An inode can be truncated and written again, or its number reused after a removal; an old
  // record would then describe other bytes.
  records_.erase(KeyOf(file.OpenedIdentity()));
  // With three entries listed and three records held, a fourth file gets no receiver, and Find
  // returns null for it.
  hashing_ = !digests_.empty() && records_.size() < maxRecords_;
  return hashing_ ? hashers_.get() : nullptr;
}

void ExtractedFileDigests::FileWritten(const WindowsPlatform::FileWritingPath& file) {
  // Kept files are flushed with their version: their write-back starts now, beside the transfer.
  file.StartWriteback();
  if (hashing_) {
    records_[KeyOf(file.OpenedIdentity())] = hashers_->Values();
    hashing_ = false;
  }
}

const OpenSSLHashValue* ExtractedFileDigests::Find(const WindowsPlatform::FileIdentity& file,
                                                   const EVP_MD* digest) const {
  const auto record = records_.find(KeyOf(file));
  const auto at = std::find(digests_.begin(), digests_.end(), digest);
  if (record == records_.end() || at == digests_.end()) {
    return nullptr;
  }
  return &record->second[static_cast<std::size_t>(at - digests_.begin())];
}
