/*
 * Answers from the state database and the cache whether downloads are at hand, and turns the
 * parent's pings and retry requests into queued downloads. The status of an action's URL request
 * decides how its indexed rows are read: once it is completed they are the action's list, before
 * that the URL request is what has to be fetched. The ping handlers open the state, ask the
 * availability questions and pass what is lacking to the manager.
 */
#include "Relay/Downloads/Manager/DownloadAvailability.h"

#include <optional>

#include "Relay/Downloads/Cache/DownloadCache.h"
#include "Relay/Downloads/State/DownloadState.h"
#include "Relay/Downloads/Settings/DownloadSettingsProvider.h"
#include "Relay/Downloads/Manager/ServiceDownloadManager.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"

namespace {

// A target without a row has no status at all, so the answer is false whichever status is asked
// for.
bool HasStatus(DownloadState& state, const DownloadRequestTarget& target,
               DownloadStateStatus status) {
  const std::optional<DownloadStateRecord> record = state.GetState(target);
  return record.has_value() && record->status == status;
}

}  // namespace

bool IsDownloadAvailable(const DownloadRequestTarget& target, DownloadState& state,
                         DownloadCache& cache) {
  if (target.IsURLRequest()) {
    return HasStatus(state, target, DownloadStateStatus::kCompleted);
  }
  if (target.IsIndexed()) {
    // The row's status is not consulted: a download that was completed but whose content has since
    // left the cache counts as not available.
    const std::optional<OpenSSLHashValue> recorded =
        state.GetIndexedHash(*target.ActionID(), *target.Index());
    return recorded.has_value() && cache.Contains(*recorded);
  }
  // One digest in the cache is enough; a target without hashes ends in false.
  for (const OpenSSLHashValue& digest : target.Hashes()) {
    if (cache.Contains(digest)) {
      return true;
    }
  }
  return false;
}

bool IsActionAvailable(std::uint32_t actionID, DownloadState& state, DownloadCache& cache) {
  if (!IsDownloadAvailable(DownloadRequestTarget::URLRequest(actionID), state, cache)) {
    return false;
  }
  // A completed list without downloads leaves nothing to check, so such an action is available.
  for (const DownloadRequestTarget& target : state.GetIndexedDownloads(actionID)) {
    if (!IsDownloadAvailable(target, state, cache)) {
      return false;
    }
  }
  return true;
}

bool IsListedDownload(const DownloadRequestTarget& target, DownloadState& state) {
  // The kind is tested first because the action ID and the index are dereferenced right after it.
  if (!target.IsIndexed() ||
      !HasStatus(state, DownloadRequestTarget::URLRequest(*target.ActionID()),
                 DownloadStateStatus::kCompleted)) {
    return false;
  }
  const std::optional<CopiedUString<UTF8>> listed =
      state.GetIndexedURL(*target.ActionID(), *target.Index());
  return listed.has_value() && listed->Text() == target.URL()->Text();
}

// Not the opposite of IsListedDownload. If the held list has URL A at index 3 and nothing at 9, a
// target with URL B at 3 is neither listed nor outside, while one at 9 is outside.
bool IsOutsideHeldList(const DownloadRequestTarget& target, DownloadState& state) {
  return target.IsIndexed() &&
         HasStatus(state, DownloadRequestTarget::URLRequest(*target.ActionID()),
                   DownloadStateStatus::kCompleted) &&
         !state.GetIndexedURL(*target.ActionID(), *target.Index()).has_value();
}

std::vector<DownloadRequestTarget> ActionTargetsToRequest(std::uint32_t actionID,
                                                          DownloadState& state) {
  const DownloadRequestTarget urlRequest = DownloadRequestTarget::URLRequest(actionID);
  if (HasStatus(state, urlRequest, DownloadStateStatus::kCompleted)) {
    // May be empty when the completed list has no downloads.
    return state.GetIndexedDownloads(actionID);
  }
  return {urlRequest};
}

bool RetryFailedActionDownloads(std::uint32_t actionID, DownloadSettingsProvider& settings,
                                ServiceDownloadManager& manager) {
  DownloadState state(settings.GetDownloadStateDatabasePath());
  std::vector<DownloadRequestTarget> failed;
  for (const DownloadRequestTarget& target : state.GetIndexedDownloads(actionID)) {
    if (HasStatus(state, target, DownloadStateStatus::kFailed)) {
      failed.push_back(target);
    }
  }
  for (const DownloadRequestTarget& target : state.GetRecentDynamicDownloads(actionID)) {
    if (HasStatus(state, target, DownloadStateStatus::kFailed)) {
      failed.push_back(target);
    }
  }
  // Called with an empty list too when nothing has failed; the answer comes from the list and not
  // from what the manager did with it.
  manager.RequestDownloads(failed, QueueMode::kRetryNow);
  return !failed.empty();
}

bool HandleActionDownloadPing(std::uint32_t actionID, DownloadSettingsProvider& settings,
                              DownloadCache& cache, ServiceDownloadManager& manager) {
  if (IsLogEnabled(kDebugChannel)) {
    LogMessage(kDebugChannel) << "Download ping: Action " << actionID;
  }
  DownloadState state(settings.GetDownloadStateDatabasePath());
  // Without this row the relay has no record of the action's URL request, and the ping must not
  // start one.
  if (!state.GetState(DownloadRequestTarget::URLRequest(actionID)).has_value()) {
    return false;
  }
  if (IsActionAvailable(actionID, state, cache)) {
    return true;
  }
  // Reached for a missing list as well as for a missing file: the first queues the URL request,
  // the second the indexed downloads, among them those already in the cache.
  manager.RequestDownloads(ActionTargetsToRequest(actionID, state), QueueMode::kRetryNow);
  return false;
}

bool HandleDynamicDownloadPing(std::uint32_t crc, DownloadSettingsProvider& settings,
                               DownloadCache& cache, ServiceDownloadManager& manager) {
  if (IsLogEnabled(kDebugChannel)) {
    LogMessage(kDebugChannel) << "Dynamic download ping: CRC = " << crc;
  }
  DownloadState state(settings.GetDownloadStateDatabasePath());
  const std::vector<DownloadRequestTarget> found = state.FindDynamicDownloadsByCRC(crc);
  if (found.empty()) {
    if (IsLogEnabled(kDebugChannel)) {
      LogMessage(kDebugChannel) << "Received dynamic download notification for unknown CRC: "
                                << crc;
    }
    return false;
  }
  // Several downloads can share a CRC, so one that is available does not end the loop. With one in
  // the cache, one FAILED and one in some other state, the answer is true, the second is queued
  // and the third is left alone.
  bool available = false;
  std::vector<DownloadRequestTarget> requested;
  for (const DownloadRequestTarget& target : found) {
    if (IsLogEnabled(kDebugChannel)) {
      LogMessage(kDebugChannel) << "Dynamic download ping: {"
                                << FormatDownloadRequestTarget(target).Text() << "}";
    }
    if (IsDownloadAvailable(target, state, cache)) {
      available = true;
    } else if (HasStatus(state, target, DownloadStateStatus::kRequestSubmitted) ||
               HasStatus(state, target, DownloadStateStatus::kFailed)) {
      requested.push_back(target);
    }
  }
  manager.RequestDownloads(requested, QueueMode::kRetryNow);
  return available;
}
