/*
 * Requests the pause in the constructor and the resume in the destructor, even when the pause was
 * never acknowledged.
 */
#include "Shared/Portable/Vantreel/Threads/BackgroundWorkerPause.h"

BackgroundWorkerPause::BackgroundWorkerPause(BackgroundWorker& worker, std::uint32_t seconds)
    : worker_(worker), seconds_(seconds) {
  worker_.RequestPause(seconds_);
}

BackgroundWorkerPause::~BackgroundWorkerPause() { worker_.RequestResume(seconds_); }
