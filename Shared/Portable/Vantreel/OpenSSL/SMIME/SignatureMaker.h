#pragma once
#include <cstddef>
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/BufferFiller.h"
#include "Shared/Portable/Vantreel/Data/DataFilter.h"
#include "Shared/Portable/Vantreel/Data/MessageReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/ContentTypeReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/SelectTransferDecoding.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/StructuredFieldMaker.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/PKCS7SignatureMaker.h"

class RevocationStore;
class SignatureVerificationState;

// Reads one signature part of a multipart/signed message (from a MessageMaker): a part of type
// application/pkcs7-signature or application/x-pkcs7-signature has its body decoded by its
// Content-Transfer-Encoding (compared as written: "base64", "quoted-printable", anything else
// joined by CR LF; the value is cut at 32 bytes) into a PKCS7SignatureMaker bound to the state and
// the revocation store; any other part is ignored. A malformed Content-Type raises
// InvalidMIMEData; a Base64 body that does not decode raises the decoder's failure. May be begun
// again for every part.
// Ownership: borrows the state and the revocation store, which must outlive the maker. Not
// copyable (stages point at each other). Threads: the message's reader.
class SignatureMaker : public MessageReceiver {
 public:
  static constexpr std::size_t kEncodingBytes = 32;

  SignatureMaker();
  SignatureMaker(const SignatureMaker&) = delete;
  SignatureMaker& operator=(const SignatureMaker&) = delete;

  void SetState(SignatureVerificationState& state, RevocationStore& revocations) noexcept {
    signature_.SetState(state, revocations);
  }

  void Begin(std::uint64_t offset) override;
  DataReceiver& Header(std::uint64_t offset, UText<UTF8> name) override;
  void EndHeader(std::uint64_t) override {}
  LineReceiver& Body(std::uint64_t offset) override;
  void End(std::uint64_t) override {}

 private:
  ContentTypeReceiver contentType_;
  StructuredFieldMaker contentTypeMaker_;
  char encoding_[kEncodingBytes];
  MutableByteRange encodingWindow_{encoding_, encoding_ + kEncodingBytes};
  DataFilter copy_;
  BufferFiller encodingFiller_;
  TransferDecodingStages decoding_;
  PKCS7SignatureMaker signature_;
};
