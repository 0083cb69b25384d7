#include "Relay/ReportUpload/ForwarderLoop.h"

#include <poll.h>

#include <algorithm>
#include <string>

#include "Relay/ReportUpload/Errors.h"
#include "Relay/ReportUpload/ForwarderBackOff.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponse.h"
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

}  // namespace

ForwarderLoop::ForwarderLoop(PostResultsForwardingSettings& settings, HTTPRequester& requester,
                             const Event& stopEvent, MutexGuarded<bool>& parentFailed,
                             const BodySizeLimit& bodyLimit, const char* threadName,
                             const char* kept, RandomBitsSource& randomBits)
    : settings_(&settings),
      requester_(&requester),
      stopEvent_(stopEvent),
      interruptor_(stopEvent),
      parentFailed_(&parentFailed),
      bodyLimit_(&bodyLimit),
      threadName_(threadName),
      kept_(kept),
      minimumDelay_(ForwarderMinimumDelay(settings.GetResultTimeLimit())),
      giveUpInterval_(ForwarderGiveUpInterval(settings.GetPostTimeout())),
      schedule_(minimumDelay_, ForwarderMaximumDelay(minimumDelay_, giveUpInterval_),
                settings.GetResultTimeLimit(), Now(), Now(), randomBits) {}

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
    if (succeeded_ && IsFullBatchWaiting()) {
      continue;
    }
    // An attempt due now is overdue too: a cycle that failed without taking any time (a local
    // failure while giving up, on a coarse or fake clock) must not run again at once, for ever.
    schedule_.NotBefore(Now() + 1);
    if (!succeeded_) {
      stopEvent_.WaitUntil(schedule_.NextAttempt());
      continue;
    }
    Clock& clock = CurrentClock();
    pollfd polls[2] = {{stopEvent_.Descriptor(), POLLIN, 0}, {wake_.Descriptor(), POLLIN, 0}};
    clock.PollUntil(polls, 2, schedule_.NextAttempt());
    if (polls[0].revents == 0 && polls[1].revents != 0) {
      stopEvent_.WaitUntil(std::min(schedule_.NextAttempt(), cycleStart + kWokenCycleSpacing));
    }
  }
}

void ForwarderLoop::Wake() {
  if (!wakeAsked_.exchange(true)) {
    wake_.Set();
  }
}

bool ForwarderLoop::Cycle() {
  givingUp_ = Now() - schedule_.LastSuccess() > giveUpInterval_;
  succeeded_ = false;
  try {
    RunWithCrashDumpGuard([this] { ForwardOnce(); });
    succeeded_ = true;
    schedule_.OnSuccess(Now());
    *parentFailed_->Lock() = false;
    failuresSaid_.ForgetAll();
    return true;
  } catch (const StopRequest&) {
    return false;
  } catch (const UnexpectedHTTPResponse& error) {
    if (error.StatusCode() == 503) {
      SayFailure("PostResultsForwarder (HTTP Error 503): Parent relay is busy, backing off.");
    } else {
      SayFailure("PostResultsForwarder (HTTP Error " + std::to_string(error.StatusCode()) +
                 "): " + Described());
    }
  } catch (const curl::Error& error) {
    // Said once for its code: libcurl's text of one failure varies from attempt to attempt ("after
    // 3 ms", "after 10001 milliseconds").
    const std::string kind =
        "PostResultsForwarder (CURL Error " + std::to_string(error.Code()) + ")";
    SayFailure(kind, kind + ": " + Described());
  } catch (const ParentURLNamesThisRelay&) {
    // The relay's settings, not the parent: the requester's policy has said it once for the
    // setting's value.
  } catch (const ReportParentURLNotSet&) {
    // Said once for the setting's value by ParentURL.
  } catch (...) {
    // A batch the parent rejected, an answer past its limit, a local failure (files, encryption).
    SayFailure("PostResultsForwarder: " + Described());
  }
  if (givingUp_ && HasSetAsideBatch()) {
    // What waits behind the refused batch was never refused: it goes at the next cycle.
    return true;
  }
  const Time now = Now();
  RecordFailure(now);
  if (givingUp_ && failuresSaid_.First(kKeptLineKey)) {
    LogCritical("PostResultsForwarder: the parent has taken nothing for " +
                std::to_string((now - schedule_.LastSuccess()) / kMicrosecondsPerSecond) +
                " s: " + kept_ + " are kept and posted again until it does");
  }
  return true;
}

CopiedUString<UTF8> ForwarderLoop::ParentURL() {
  CopiedUString<UTF8> url = settings_->GetParentRelayURL();
  if (url.Text().IsEmpty()) {
    if (!unsetParentSaid_) {
      unsetParentSaid_ = true;
      LogCritical("PostResultsForwarder: parent relay URL is not set (" +
                  kReportParentSetting.Name().Text().StdString() + "): " + kept_ +
                  " are kept until it is");
    }
    throw ReportParentURLNotSet();
  }
  unsetParentSaid_ = false;
  return url;
}

void ForwarderLoop::RecordFailure(Time now) {
  schedule_.OnFailure(now);
  *parentFailed_->Lock() = true;
}

void ForwarderLoop::SayFailure(const std::string& key, const std::string& line) {
  if (failuresSaid_.First(key)) {
    LogCritical(line);
  }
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
