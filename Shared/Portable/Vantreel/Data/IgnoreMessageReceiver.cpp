/*
 * Answers both requests for a receiver with a shared stateless sink, so a producer can run its
 * full call sequence unchanged.
 */
#include "Shared/Portable/Vantreel/Data/IgnoreMessageReceiver.h"

#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"
#include "Shared/Portable/Vantreel/Data/IgnoreLineReceiver.h"

DataReceiver& IgnoreMessageReceiver::Header(std::uint64_t, UText<UTF8>) {
  return IgnoreDataReceiver::Instance();
}

LineReceiver& IgnoreMessageReceiver::Body(std::uint64_t) { return IgnoreLineReceiver::Instance(); }

IgnoreMessageReceiver& IgnoreMessageReceiver::Instance() {
  static IgnoreMessageReceiver instance;
  return instance;
}
