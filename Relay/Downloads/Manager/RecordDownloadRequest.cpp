/*
 * Decides by a target's row whether the parent is to be asked for it, and records a whole request
 * in one go. RecordDownloadRequest passes each upstream target through ShouldSubmitUpstream, which
 * leaves the waiting time of submitted and failed rows to IsRetryDue. Only targets whose row was
 * changed here are answered, so a repeated request within the retry interval asks nothing new.
 */
#include "Relay/Downloads/Manager/RecordDownloadRequest.h"

#include "Relay/Downloads/Manager/DownloadAvailability.h"
#include "Relay/Downloads/State/DownloadState.h"
#include "Shared/Portable/Vantreel/SQLite/Transaction.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"

bool IsRetryDue(Time statusTime, Time retryInterval) {
  const Time now = CurrentTime();
  // With an interval of 60 and a change at 100, a retry is due from 160 on, not at 159; a change
  // at 200 seen at 150 is due at once.
  return statusTime > now || now - statusTime >= retryInterval;
}

bool ShouldSubmitUpstream(const std::optional<DownloadStateRecord>& record, Time retryInterval) {
  if (!record.has_value()) {
    return true;
  }
  switch (record->status) {
    case DownloadStateStatus::kNew:
    case DownloadStateStatus::kCompleted:
      return true;
    case DownloadStateStatus::kRequestSubmitted:
    case DownloadStateStatus::kFailed:
      return IsRetryDue(record->lastUpdate, retryInterval);
    case DownloadStateStatus::kDownloading:
    case DownloadStateStatus::kQueued:
    case DownloadStateStatus::kSuspended:
      return false;
  }
  return false;
}

std::vector<DownloadRequestTarget> RecordDownloadRequest(
    DownloadState& state, const std::vector<DownloadRequestTarget>& upstream,
    const std::vector<DownloadRequestTarget>& cached, Time retryInterval) {
  std::vector<DownloadRequestTarget> submitted;
  if (upstream.empty() && cached.empty()) {
    return submitted;
  }
  SQLite::Transaction transaction(state.Connection(), SQLite::kImmediateTransaction);
  for (const DownloadRequestTarget& target : upstream) {
    // An index the action's list does not have is no download of it: a client's URL would else
    // pass for the list's.
    if (IsOutsideHeldList(target, state)) {
      continue;
    }
    if (ShouldSubmitUpstream(state.GetState(target), retryInterval)) {
      state.SetRequestSubmitted(target);
      submitted.push_back(target);
    }
  }
  for (const DownloadRequestTarget& target : cached) {
    // A row that exists is left as it is, whatever its status, so a download under way keeps its
    // state.
    if (!state.GetState(target).has_value()) {
      state.SetCompleted(target);
    }
  }
  transaction.Commit();
  return submitted;
}
