#pragma once
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartSignedReceiver.h"

// Reads only the signed content of a multipart/signed message, for readers that do not check the
// signature: the first part goes to the content receiver, the signature part nowhere.
// Ownership: the content receiver is borrowed and must outlive the ignorer.
class MultipartSignedSignatureIgnorer : public MultipartSignedReceiver {
 public:
  explicit MultipartSignedSignatureIgnorer(LineReceiver& content) noexcept : content_(&content) {}

  LineReceiver& Content(HashAlgorithmSet) override { return *content_; }

 private:
  LineReceiver* content_;
};
