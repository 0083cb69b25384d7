/*
 * Collects a part's media type and transfer encoding as its header fields arrive, and from the two
 * picks the receiver of its body lines.
 */
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/SignatureMaker.h"

#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"
#include "Shared/Portable/Vantreel/Data/IgnoreLineReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MediaTypes.h"

SignatureMaker::SignatureMaker() { contentTypeMaker_.SetTarget(contentType_); }

void SignatureMaker::Begin(std::uint64_t) {
  contentType_.Reset();
  // The position marks the end of the value, so a part without this field is decoded under an
  // empty encoding name.
  encodingWindow_.position = encoding_;
}

DataReceiver& SignatureMaker::Header(std::uint64_t, UText<UTF8> name) {
  if (name == UText<UTF8>("content-type")) {
    return contentTypeMaker_;
  }
  if (name == UText<UTF8>("content-transfer-encoding")) {
    // Rewinding again makes a repeated field replace the earlier value rather than extend it.
    encodingWindow_.position = encoding_;
    encodingFiller_.Attach(encodingWindow_, copy_);
    return encodingFiller_;
  }
  return IgnoreDataReceiver::Instance();
}

LineReceiver& SignatureMaker::Body(std::uint64_t) {
  if (contentType_.Code() != kMediaTypeApplicationPKCS7Signature) {
    return IgnoreLineReceiver::Instance();
  }
  return SelectTransferDecoding(UText<UTF8>(encoding_, encodingWindow_.position), signature_,
                                decoding_);
}
