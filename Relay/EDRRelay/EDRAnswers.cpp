/*
 * Maps a libuv failure code to a ready HTTP answer, with 500 as fallback.
 */
#include "Relay/EDRRelay/EDRAnswers.h"

#include <uv.h>

std::string_view ErrorAnswerFor(int uvStatus) noexcept {
  switch (uvStatus) {
    case UV_ECONNREFUSED:
      return kBadGatewayAnswer;
    case UV_ETIMEDOUT:
      return kGatewayTimeoutAnswer;
    default:
      return kInternalErrorAnswer;
  }
}
