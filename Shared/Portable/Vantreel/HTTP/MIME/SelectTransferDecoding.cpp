/*
 * Chooses the first stage for a part body: Base64 goes straight to the target, while the other two
 * paths end in the flattener.
 */
#include "Shared/Portable/Vantreel/HTTP/MIME/SelectTransferDecoding.h"

#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"

TransferDecodingStages::TransferDecodingStages()
    : flattener_(IgnoreDataReceiver::Instance(), UText<UTF8>("\r\n")) {
  // This link is permanent; only the flattener's own target changes from part to part.
  quotedPrintable_.SetTarget(flattener_);
}

LineReceiver& SelectTransferDecoding(UText<UTF8> encodingName, DataReceiver& target,
                                     TransferDecodingStages& stages) {
  if (encodingName == UText<UTF8>("base64")) {
    stages.base64_.SetTarget(target);
    return stages.base64_;
  }
  stages.flattener_.SetTarget(target);
  if (encodingName == UText<UTF8>("quoted-printable")) {
    return stages.quotedPrintable_;
  }
  return stages.flattener_;
}
