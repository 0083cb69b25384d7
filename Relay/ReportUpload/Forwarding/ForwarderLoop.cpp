#include "Relay/ReportUpload/Forwarding/ForwarderLoop.h"

#include <poll.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Relay/ReportUpload/Forwarding/Errors.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequestOptions.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponse.h"
#include "Shared/Portable/Vantreel/HTTP/MaskedRequestURL.h"
#include "Shared/Portable/Vantreel/HTTP/ParentFailureLog.h"
#include "Shared/Portable/Vantreel/HTTP/ParentRelayConfiguration.h"
#include "Shared/Portable/Vantreel/Service/RunWithCrashDumpGuard.h"
#include "Shared/Portable/Vantreel/Text/Units.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"
#include "Shared/Portable/Vantreel/Threads/ThreadName.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

namespace {

// The key under which the line of batches kept past the give-up interval is said once; no failure
// line is ever this text.
constexpr char kKeptLineKey[] = "kept";

Time Now() { return CurrentClock().MonotonicMicroseconds(); }

void LogCritical(const std::string& line) { LogForwarderCritical(line); }

std::string Described() { return DescribedForwarderException(); }

std::string ReportParentName() { return kReportParentSetting.Name().Text().StdString(); }

}  // namespace

ForwarderLoop::ForwarderLoop(PostResultsForwardingSettings& settings, HTTPRequester& requester,
                             const Event& stopEvent, MutexGuarded<bool>& parentFailed,
                             const BodySizeLimit& bodyLimit, const ForwarderBackOff& backOff,
                             const char* threadName, const char* kept, RandomBitsSource& randomBits)
    : settings_(&settings),
      requester_(&requester),
      stopEvent_(stopEvent),
      interruptor_(stopEvent),
      parentFailed_(&parentFailed),
      bodyLimit_(&bodyLimit),
      threadName_(threadName),
      kept_(kept),
      randomBits_(&randomBits),
      backOff_(backOff),
      schedule_(backOff.minimumDelay, backOff.maximumDelay, backOff.interval, Now(), Now(),
                randomBits),
      view_(View{Road::kTaking, Now()}) {}

void ForwarderLoop::Run() {
  SetCurrentThreadName(threadName_);
  while (!stopEvent_.Wait(0)) {
    // A Wake from here on asks for the cycle after this one; one before it is answered by this.
    wake_.Reset();
    wakeAsked_.store(false);
    const Time cycleStart = Now();
    if (!Cycle()) {
      return;
    }
    if (outcome_ == Outcome::kTook && (IsFullBatchWaiting() || held_.IsMoreWaiting())) {
      continue;
    }
    Time next = idleUntil_;
    if (outcome_ != Outcome::kPostedNothing) {
      // An attempt due now is overdue too: a cycle that failed without taking any time (a local
      // failure, on a coarse or fake clock) must not run again at once, for ever.
      schedule_.NotBefore(Now() + 1);
      next = schedule_.NextAttempt();
      if (outcome_ == Outcome::kFailed && next - Now() >= backOff_.maximumDelay) {
        // At the cap the relays of one outage would try together: spread below it.
        next -= RandomPortion(backOff_.maximumDelay / 8, *randomBits_);
      }
    }
    Clock& clock = CurrentClock();
    pollfd polls[2] = {{stopEvent_.Descriptor(), POLLIN, 0}, {wake_.Descriptor(), POLLIN, 0}};
    clock.PollUntil(polls, 2, next);
    if (polls[0].revents == 0 && polls[1].revents != 0) {
      const Time woken =
          outcome_ == Outcome::kFailed ? cycleStart + kWokenRetry : cycleStart + kWokenCycleSpacing;
      stopEvent_.WaitUntil(std::min(next, woken));
    }
  }
}

void ForwarderLoop::Wake() {
  if (!wakeAsked_.exchange(true)) {
    wake_.Set();
  }
}

std::string ForwarderLoop::KeptBecause() {
  if (settings_->GetParentRelayURL().Text().IsEmpty()) {
    return "no report parent is set (" + ReportParentName() + ")";
  }
  if (settings_->GetResultSizeLimit() == 0) {
    return "_VYDRelay_PostResults_ResultSizeLimit is 0: nothing is forwarded";
  }
  const View view = *view_.Lock();
  switch (view.road) {
    case Road::kNoParent:
      return "no report parent is set (" + ReportParentName() + ")";
    case Road::kParentIsThisRelay:
      return "the report parent names this relay (" + ReportParentName() + ")";
    case Road::kFailing:
      return "the parent has taken no batch for " +
             std::to_string((Now() - view.lastTake) / kMicrosecondsPerSecond) +
             " s (the lines \"Exchange with the parent relay at ... failed\" and "
             "\"PostResultsForwarder: ...\" say why)";
    case Road::kTaking:
      break;
  }
  return "the parent takes batches as they are posted";
}

std::string ForwarderLoop::BatchSizeSetting() {
  return "_VYDRelay_PostResults_ResultSizeLimit, now " +
         std::to_string(settings_->GetResultSizeLimit()) + " bytes";
}

bool ForwarderLoop::Cycle() {
  outcome_ = Outcome::kPostedNothing;
  takesAtCycleStart_ = takes_;
  setAsideInCycle_.clear();
  held_.BeginCycle();
  bool failed = true;
  bool noParent = false;
  bool judged = false;
  try {
    RunWithCrashDumpGuard([this] { ForwardOnce(); });
    judged = true;
    if (held_.EndCycle()) {
      const HeldRefusal& refusal = held_.LastRefusal();
      throw ParentRefusesBatches(refusal.status, UText<UTF8>(refusal.text));
    }
    failed = false;
  } catch (const StopRequest&) {
    return false;
  } catch (const ParentRefusesBatches& refusal) {
    SayRoadFault(refusal.Status(), refusal.Message().StdString());
  } catch (const ParentURLNamesThisRelay&) {
    // The relay's settings, not the parent: the requester's policy has said it once for the
    // setting's value.
    noParent = true;
    SetRoad(Road::kParentIsThisRelay);
  } catch (const ReportParentURLNotSet&) {
    // Said once for the setting's value by ParentURL.
    noParent = true;
    SetRoad(Road::kNoParent);
  } catch (const std::exception& error) {
    // A failed exchange (no answer, an answer of 500 or above, one past its limit) the parent
    // requester has said once; anything else is local (files, encryption).
    if (!ParentFailureLog::IsSaid(error)) {
      SayFailure("PostResultsForwarder: " + Described());
    }
  } catch (...) {
    SayFailure("PostResultsForwarder: " + Described());
  }
  if (!judged) {
    held_.EndCycle(false);  // a failed cycle judges no road: only what it refused is forgotten
  }
  const Time now = Now();
  if (noParent) {
    // No parent to fail: intake's loopback clients are not refused for it.
    *parentFailed_->Lock() = false;
  } else if (failed) {
    outcome_ = Outcome::kFailed;
    schedule_.OnFailure(now);
    *parentFailed_->Lock() = true;
    SetRoad(Road::kFailing);
    if (now - schedule_.LastSuccess() > backOff_.giveUpInterval &&
        failuresSaid_.First(kKeptLineKey)) {
      LogCritical("PostResultsForwarder: the parent has taken nothing for " +
                  std::to_string((now - schedule_.LastSuccess()) / kMicrosecondsPerSecond) +
                  " s: " + kept_ + " are kept and posted again until it does");
    }
    return true;
  } else if (takes_ != takesAtCycleStart_) {
    outcome_ = Outcome::kTook;
    return true;
  }
  idleUntil_ = now + backOff_.interval - RandomPortion(backOff_.interval / 16, *randomBits_);
  return true;
}

void ForwarderLoop::NoteTaken() {
  ++takes_;
  batchesTaken_.store(takes_);
  held_.NoteTaken();
  const Time now = Now();
  schedule_.OnSuccess(now);
  *parentFailed_->Lock() = false;
  failuresSaid_.ForgetAll();
  *view_.Lock() = View{Road::kTaking, now};
}

std::optional<HeldRefusal> ForwarderLoop::HandledRefusal() {
  const std::int32_t status = HandledRefusalStatus();
  if (status == 0) {
    return std::nullopt;
  }
  return HeldRefusal{status, Described()};
}

bool ForwarderLoop::ResendDue() const noexcept {
  return takes_ != takesAtCycleStart_ && !IsRoadAtFault() && (resendAtStart_ || Now() >= nextResend_);
}

void ForwarderLoop::NoteResendPassed(bool finished) noexcept {
  resendAtStart_ = false;
  nextResend_ = Now() + ResendSpacing();
  if (finished) {
    resendAfter_.clear();
  }
}

bool ForwarderLoop::ResendItems(SetAsideBatches& setAside, SetAsideBatches::Road road,
                                const HTTPHeaderMap& headers, std::uint64_t& refusedInRow) {
  std::vector<FileLocation> items = setAside.List(road);
  // From where the last pass stopped, round the list once.
  const auto after = std::find_if(items.begin(), items.end(), [this](const FileLocation& item) {
    return item.NameText().Text().StdString() > resendAfter_;
  });
  std::rotate(items.begin(), after, items.end());
  for (const FileLocation& item : items) {
    CheckForStop();
    if (setAsideInCycle_.contains(item.Text().StdString()) || !item.Exists()) {
      continue;
    }
    if (SendSetAsideAgain(setAside, item, headers) == Resent::kTaken) {
      refusedInRow = 0;
    } else if (++refusedInRow >= kMostRefusalsInRow) {
      resendAfter_ = item.NameText().Text().StdString();
      return false;
    }
  }
  return true;
}

void ForwarderLoop::PostSetAside(const FileLocation& item, const HTTPHeaderMap& headers) {
  CheckParentAccepted(
      requester_->SendPostFromFile(ParentURL().Text(), item, headers, ForwarderExchangeOptions()));
}

ForwarderLoop::Resent ForwarderLoop::SendSetAsideAgain(SetAsideBatches& setAside,
                                                       const FileLocation& item,
                                                       const HTTPHeaderMap& headers) {
  const std::string path = item.Text().StdString();
  try {
    PostSetAside(item, headers);
  } catch (...) {
    if (HandledRefusalStatus() == 0) {
      throw;
    }
    if (staysAsideSaid_.insert(path).second) {
      LogCritical("PostResultsForwarder: the parent refused again " + path + ", set aside before (" +
                  Described() + "): it stays aside");
    }
    return Resent::kRefused;
  }
  NoteTaken();
  staysAsideSaid_.erase(path);
  try {
    setAside.Remove(item);
    NoteSetAsideRemoved(item);
  } catch (...) {
    LogCritical("PostResultsForwarder: " + Described());
  }
  LogCritical("PostResultsForwarder: the parent took " + path + ", set aside before");
  return Resent::kTaken;
}

void ForwarderLoop::SayRoadFault(std::int32_t status, const std::string& refusal) {
  const CopiedUString<UTF8> url = settings_->GetParentRelayURL();
  SayFailure("road " + std::to_string(status),
             "PostResultsForwarder: the parent refuses every batch and takes none (" + refusal +
                 " from " + URLWithoutUserInfo(url.Text()).Text().StdString() + ", setting " +
                 ReportParentName() + "): " + kept_ +
                 " are kept and posted again until it takes them; " +
                 RefusalAdvice(status, BatchSizeSetting()));
}

void ForwarderLoop::SetRoad(Road road) { view_.Lock()->road = road; }

CopiedUString<UTF8> ForwarderLoop::ParentURL() {
  CopiedUString<UTF8> url = settings_->GetParentRelayURL();
  if (url.Text().IsEmpty()) {
    if (!unsetParentSaid_) {
      unsetParentSaid_ = true;
      LogCritical("PostResultsForwarder: parent relay URL is not set (" + ReportParentName() +
                  "): " + kept_ + " are kept until it is");
    }
    throw ReportParentURLNotSet();
  }
  unsetParentSaid_ = false;
  return url;
}

void ForwarderLoop::SayFailure(const std::string& key, const std::string& line) {
  if (failuresSaid_.First(key)) {
    LogCritical(line);
  }
}

std::int32_t HandledRefusalStatus() noexcept {
  try {
    throw;
  } catch (const UnexpectedHTTPResponse& error) {
    return IsRefusalStatus(error.StatusCode()) ? error.StatusCode() : 0;
  } catch (const ParentRejectedBatch&) {
    return 200;
  } catch (...) {
    return 0;
  }
}

std::string RefusalAdvice(std::int32_t status, const std::string& sizeSetting) {
  switch (status) {
    case 404:
    case 405:
      return "a 404 or 405 usually means a wrong path in the URL (a relay takes reports at "
             "/cgi-bin/qzenterprise/PostResults.exe)";
    case 407:
      return "a 407 is a proxy asking for credentials (_Dazovevari Ruruvo_ClientRegister_ProxyUser "
             "and _Dazovevari Ruruvo_ClientRegister_ProxyPass)";
    case 401:
    case 403:
      return "a 401 or 403 usually means the parent does not trust this relay (its certificate, "
             "its deployment, or plain HTTP where the parent asks for HTTPS)";
    case 413:
      return "a 413 means a batch passes the parent's body limit: keep " + sizeSetting +
             ", below the parent's _VYDRelay_HTTPServer_BodySizeLimit";
    case 200:
      return "an answer 200 without \"x-tarvok-itclient-status: 1\" usually means the URL names "
             "something other than a relay's report path";
    default:
      return "the parent refuses them as such: its own log says why";
  }
}

HTTPRequestOptions ForwarderExchangeOptions() {
  HTTPRequestOptions options = ExchangeOptions();
  options.callerJudgesRefusals = true;
  return options;
}

void CheckParentAccepted(const HTTPResponse& response) {
  if (response.Headers().FindFirst("x-tarvok-itclient-status") != UText<UTF8>("1")) {
    throw ParentRejectedBatch();
  }
}

void LogForwarderCritical(const std::string& line) {
  if (FoundationLog::IsEnabled(kCriticalChannel)) {
    FoundationLog::Write(kCriticalChannel, UText<UTF8>(line));
  }
}

std::string DescribedForwarderException() {
  return DescribeCurrentException().Text().StdString();
}
