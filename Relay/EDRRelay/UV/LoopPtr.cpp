#include "Relay/EDRRelay/UV/LoopPtr.h"

#include <new>

#include "Relay/EDRRelay/UV/Errors.h"
#include "Relay/EDRRelay/UV/UVCalls.h"
#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"

namespace UV {
namespace {

void CloseEach(uv_handle_t* handle, void* /*argument*/) noexcept { Close(handle, nullptr); }

}  // namespace

void LoopRelease::operator()(uv_loop_t* loop) const noexcept { ReleaseLoop(loop); }

LoopPtr NewLoop() {
  LoopPtr loop(new (std::nothrow) uv_loop_t());
  if (!loop) {
    throw UVLoopNewFailed();
  }
  const int result = uv_loop_init(loop.get());
  if (result != 0) {
    // Never initialised: nothing to close.
    delete loop.release();
    throw Error(result);
  }
  return loop;
}

int ReleaseLoop(uv_loop_t* loop) noexcept {
  if (loop == nullptr) {
    return 0;
  }
  uv_walk(loop, CloseEach, nullptr);
  // Closing handles keep the loop alive until their callbacks ran; a closed stream's requests end
  // with ECANCELED on the way.
  uv_run(loop, UV_RUN_DEFAULT);
  const int result = uv_loop_close(loop);
  if (result != 0) {
    if (FoundationLog::IsEnabled(kCriticalChannel)) {
      try {
        FoundationLog::Write(
            kCriticalChannel,
            ConcatenateText("uv_loop_close failed: ", UText<UTF8>(uv_strerror(result))).Text());
      } catch (...) {
        // The line is lost; the release itself never fails.
      }
    }
    return result;
  }
  delete loop;
  return 0;
}

}  // namespace UV
