/*
 * Sends a part's body to the entry lines or drops it, as its Content-Type says.
 */
#include "Shared/Portable/Vantreel/FileLists/FileListPartMaker.h"

#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"
#include "Shared/Portable/Vantreel/Data/IgnoreLineReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/MediaTypes.h"

DataReceiver& FileListPartMaker::Header(std::uint64_t, UText<UTF8> name) {
  if (name == UText<UTF8>("content-type")) {
    return contentTypeMaker_;
  }
  return IgnoreDataReceiver::Instance();
}

LineReceiver& FileListPartMaker::Body(std::uint64_t) {
  // A part without the header passes too, through the type contentType_ reports after Reset.
  if (contentType_.Code() == kMediaTypeTextPlain) {
    return *entries_;
  }
  return IgnoreLineReceiver::Instance();
}
