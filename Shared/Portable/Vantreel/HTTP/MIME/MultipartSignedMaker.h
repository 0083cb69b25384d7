#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartSignedReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmSet.h"

// The parts of a multipart/signed body as the calls of a MultipartSignedReceiver: the first part is
// the content, handed a copy of the digest algorithms; every later part is a signature.
// Ownership: the target is borrowed and set up before Begin. Threads: one at a time.
class MultipartSignedMaker : public MultipartReceiver {
 public:
  MultipartSignedMaker() = default;

  // The target and a copy of the algorithms of the message's "micalg" parameter.
  void SetUp(MultipartSignedReceiver& target, const HashAlgorithmSet& algorithms);

  void Begin(std::uint64_t offset) override;
  LineReceiver& Part(std::uint64_t offset) override;
  void EndPart(std::uint64_t offset) override;
  void End(std::uint64_t offset) override;

 private:
  MultipartSignedReceiver* target_ = nullptr;
  HashAlgorithmSet algorithms_;
  bool firstPart_ = true;
};
