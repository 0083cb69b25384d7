/*
 * Supplies defaults that discard a part's lines, so a derived receiver overrides only what it
 * reads.
 */
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartSignedReceiver.h"

#include "Shared/Portable/Vantreel/Data/IgnoreLineReceiver.h"

LineReceiver& MultipartSignedReceiver::Content(HashAlgorithmSet) {
  return IgnoreLineReceiver::Instance();
}

LineReceiver& MultipartSignedReceiver::Signature() { return IgnoreLineReceiver::Instance(); }
