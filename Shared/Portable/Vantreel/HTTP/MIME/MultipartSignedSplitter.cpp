/*
 * Reads the content type from the header fields, then connects the body's lines through the
 * multipart maker and the signed maker to the target.
 */
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartSignedSplitter.h"

#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/Errors.h"

// Keeps an earlier message's type from applying to this one.
void MultipartSignedSplitter::Begin(std::uint64_t) { contentType_.Reset(); }

DataReceiver& MultipartSignedSplitter::Header(std::uint64_t, UText<UTF8> name) {
  if (name == UText<UTF8>("content-type")) {
    return contentTypeMaker_;
  }
  return IgnoreDataReceiver::Instance();
}

LineReceiver& MultipartSignedSplitter::Body(std::uint64_t) {
  // Checked before the boundary and algorithms are used.
  if (contentType_.Code() != kMediaTypeMultipartSigned) {
    throw NotASignedMessage();
  }
  signedMaker_.SetUp(*target_, contentType_.MicAlg());
  return multipartMaker_.SetUp(contentType_.Boundary(), signedMaker_);
}
