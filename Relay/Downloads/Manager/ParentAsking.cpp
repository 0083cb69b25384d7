/*
 * Holds the targets still waiting for the parent's word and batches them into requests with
 * growing gaps between repeats. Submitted files the targets, Ask gathers what is due and passes it
 * to the upstream requester, and Heard or Clear ends the waiting. The row in state_ has the last
 * word: an entry whose row has moved on is dropped when it next falls due.
 */
#include "Relay/Downloads/Manager/ParentAsking.h"

#include <algorithm>
#include <optional>

#include "Relay/Downloads/Manager/UpstreamDownloadRequester.h"
#include "Relay/Downloads/Settings/DownloadSettingsProvider.h"
#include "Relay/Downloads/State/DownloadState.h"
#include "Relay/Downloads/Targets/DownloadRequestProtocol.h"

void ParentAsking::Submitted(const std::map<DownloadRequestTarget, ClientAddressKey>& submitted,
                             std::int64_t now) {
  for (const auto& [target, requester] : submitted) {
    // A target submitted again while there is room starts over, with its first-asked time and its
    // wait reset.
    if (awaitingWord_.size() < kMostAwaitingWord) {
      // Due at once: asked in the round's request, then after kFirstWordWait, twice as long...
      awaitingWord_[target] = AwaitingWord{requester, std::nullopt, now, kFirstWordWait / 2};
    } else if (askOnce_.size() < kMostDownloadRequestTargets) {
      askOnce_.emplace_back(target, requester);
    }
  }
}

void ParentAsking::Ask(std::int64_t now, ThreadGroup& threads, ThreadInterruptor& interruptor) {
  // One request at a time: what is due waits for the one under way to end.
  if ((awaitingWord_.empty() && askOnce_.empty()) || upstream_.IsAsking()) {
    return;
  }
  std::vector<DownloadRequestTarget> targets;
  std::vector<ClientAddressKey> requesters;
  for (auto& [target, requester] : askOnce_) {
    targets.push_back(std::move(target));
    requesters.push_back(requester);
  }
  askOnce_.clear();
  // The targets asked once were added first, so the repeats get only the room they left in the
  // request.
  AskAgainForWord(now, targets, requesters);
  if (!targets.empty()) {
    upstream_.RequestFromParent(targets, requesters, threads, interruptor);
  }
}

void ParentAsking::AskAgainForWord(std::int64_t now, std::vector<DownloadRequestTarget>& targets,
                                   std::vector<ClientAddressKey>& requesters) {
  const std::int64_t retryInterval = settings_.GetRetryInterval();
  for (auto entry = awaitingWord_.begin();
       entry != awaitingWord_.end() && targets.size() < kMostDownloadRequestTargets;) {
    AwaitingWord& waiting = entry->second;
    if (waiting.next > now) {
      ++entry;
      continue;
    }
    const std::optional<DownloadStateRecord> row = state_.GetState(entry->first);
    // Once the retry interval passed without word, a miss fetches it (the queueing rule).
    if (!row.has_value() || row->status != DownloadStateStatus::kRequestSubmitted ||
        (waiting.asked.has_value() && now - *waiting.asked >= retryInterval)) {
      entry = awaitingWord_.erase(entry);
      continue;
    }
    waiting.asked = waiting.asked.value_or(now);
    targets.push_back(entry->first);
    requesters.push_back(waiting.requester);
    // The stored wait starts at half a second, so the first request makes it one second: repeats
    // fall due 1, 3, 7, 15 and 31 seconds after the first, then every 16 seconds.
    waiting.wait = std::min(2 * waiting.wait, kLongestWordWait);
    waiting.next = now + waiting.wait;
    ++entry;
  }
}

void ParentAsking::Clear() noexcept {
  awaitingWord_.clear();
  askOnce_.clear();
}
