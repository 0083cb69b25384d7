#pragma once
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/OpenSSL/CertificateAndKey.h"

// The relay's report decryption keys in the order their files were found, as OpenEncryptedFile
// takes them. A copy duplicates every pair (ReportKeyPair.h): the key store hands each request a
// copy of its own. Threads: one thread at a time.
class ReportKeyList {
 public:
  ReportKeyList() = default;
  ReportKeyList(const ReportKeyList& other);
  ReportKeyList& operator=(const ReportKeyList& other);
  ReportKeyList(ReportKeyList&&) noexcept = default;
  ReportKeyList& operator=(ReportKeyList&&) noexcept = default;

  void Add(CertificateAndKey pair) { pairs_.push_back(std::move(pair)); }
  void Clear() noexcept { pairs_.clear(); }
  bool IsEmpty() const noexcept { return pairs_.empty(); }
  std::size_t Size() const noexcept { return pairs_.size(); }
  std::span<const CertificateAndKey> Pairs() const noexcept { return pairs_; }

 private:
  std::vector<CertificateAndKey> pairs_;
};
