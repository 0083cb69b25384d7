/*
 * Wires the cutter to the caller's receiver; Begin needs body_, which is null until then.
 */
#include "Shared/Portable/Vantreel/HTTP/MIME/MultipartSplitter.h"

void MultipartSplitter::SetBoundary(LineReceiver& receiver, UText<UTF8> boundary) noexcept {
  parts_.receiver_ = &receiver;
  body_ = &maker_.SetUp(boundary, parts_);
}
