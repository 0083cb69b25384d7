/*
 * Stamps a session with the monotonic clock when it opens and measures its age from there, so
 * setting the wall clock neither prolongs nor ends it.
 */
#include "Relay/Diagnostics/DiagnosticsSession.h"

#include "Relay/Diagnostics/Errors.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

DiagnosticsSession::DiagnosticsSession(UText<UTF8> token)
    : opened_(CurrentClock().MonotonicMicroseconds()) {
  if (token.Length() > kMostTokenBytes) {
    throw InvalidSessionToken();
  }
  token_ = token;
}

bool DiagnosticsSession::IsExpired(std::int64_t maximumAge) const {
  return CurrentClock().MonotonicMicroseconds() - opened_ > maximumAge;
}
