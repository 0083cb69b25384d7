#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/MessageReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/ContentTypeReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartMaker.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartSignedMaker.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartSignedReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/StructuredFieldMaker.h"

// Takes a multipart/signed message (its header fields and body, from a MessageMaker) apart for a
// MultipartSignedReceiver: the Content-Type field gives the boundary and the "micalg" algorithms,
// and the body is cut into the content and the signature parts. Other fields are ignored. A
// message of any other type (text/plain when it has no Content-Type) raises NotASignedMessage when
// its body begins; a malformed Content-Type raises InvalidMIMEData. May be begun again.
// Ownership: the target is borrowed and must outlive the splitter. Threads: one at a time.
class MultipartSignedSplitter : public MessageReceiver {
 public:
  explicit MultipartSignedSplitter(MultipartSignedReceiver& target) : target_(&target) {
    contentTypeMaker_.SetTarget(contentType_);
  }
  MultipartSignedSplitter(const MultipartSignedSplitter&) = delete;
  MultipartSignedSplitter& operator=(const MultipartSignedSplitter&) = delete;

  void Begin(std::uint64_t offset) override;
  DataReceiver& Header(std::uint64_t offset, UText<UTF8> name) override;
  void EndHeader(std::uint64_t) override {}
  LineReceiver& Body(std::uint64_t offset) override;
  void End(std::uint64_t) override {}

  // The message's content type, once its header fields were read.
  const ContentTypeReceiver& ContentType() const noexcept { return contentType_; }

 private:
  MultipartSignedReceiver* target_;
  ContentTypeReceiver contentType_;
  StructuredFieldMaker contentTypeMaker_;
  MultipartSignedMaker signedMaker_;
  MultipartMaker multipartMaker_;
};
