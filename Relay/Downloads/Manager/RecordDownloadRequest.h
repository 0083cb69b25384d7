#pragma once
#include <optional>
#include <vector>

#include "Relay/Downloads/Targets/DownloadRequestTarget.h"
#include "Relay/Downloads/Targets/DownloadStateRecord.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

class DownloadState;

// Whether a row last changed at `statusTime` is due for a retry now (CurrentTime()): at least
// `retryInterval` ago, or in the future (the clock was set back).
bool IsRetryDue(Time statusTime, Time retryInterval);

// Whether a target the relay does not have is to be asked of its parent now, by its row: without
// one, NEW or COMPLETED always; REQUEST_SUBMITTED or FAILED once a retry is due (IsRetryDue);
// never while it is queued, downloading or suspended.
bool ShouldSubmitUpstream(const std::optional<DownloadStateRecord>& record, Time retryInterval);

// What a DownloadRequest records before it is answered, in one transaction of `state` (whose writes
// take the volume's room when its owner opened it so): each of `upstream` that ShouldSubmitUpstream
// admits becomes REQUEST_SUBMITTED (an indexed target outside the action's list the relay holds,
// IsOutsideHeldList, none), and each of `cached` (targets in the download cache) that has no row
// yet COMPLETED. Answers the targets made REQUEST_SUBMITTED, in their order: those the round
// is to ask of the parent. Any failure (the room's refusal, SQLite::Error, an
// InvalidDownloadStateChange) rolls the whole request back and passes through.
// Threads: the caller's, which owns `state`.
std::vector<DownloadRequestTarget> RecordDownloadRequest(
    DownloadState& state, const std::vector<DownloadRequestTarget>& upstream,
    const std::vector<DownloadRequestTarget>& cached, Time retryInterval);
