/*
 * Runs a plug-in's handler for a connection, on the caller's thread or on one of its own, and
 * turns what the handler raises into a log line and an answer. HandleConnection takes a slot from
 * the ledger of running threads, starts the thread and gives the slot back if that fails; the
 * thread's body otherwise returns it through ThreadSlot. Both ways meet in RunRequest, the
 * boundary where failures are classed. The last four methods offer the same classing, logging and
 * answering in separate steps for an exchange that has an interface at hand.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugIn.h"

#include <poll.h>

#include <algorithm>
#include <string>
#include <utility>

#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Exceptions/RunAtBoundary.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/MaskedRequestURL.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AsyncHTTPResponseReader.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AsyncSocketWriter.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPHeaderInserter.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ResponseSenderSet.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ThrottledResponseSender.h"
#include "Shared/Portable/Vantreel/HTTP/Server/WriteFileResponseHead.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationNumber.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/ThreadGroup.h"
#include "Shared/Portable/Vantreel/Threads/ThreadName.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

namespace {

// The longest a failure's answer waits for a client that does not read.
constexpr std::int64_t kFailureAnswerTime = 2'000'000;

// Writes the status with its text as a one-line text answer that says "Connection: close", as
// far as the client takes it before kFailureAnswerTime or the service's stop; failures of the
// connection are swallowed (it closes next anyway).
void AnswerFailure(HTTPRequestParameters& request, const FailureAnswer& failure,
                   const HTTPServerConfiguration& configuration) {
  try {
    HTTPResponse response = MakeTextResponse(failure.status, failure.text.Text());
    failure.AddHeadersTo(response);
    response.AddHeader(kStrictTransportSecurityHeader, kStrictTransportSecurityValue);
    AsyncHTTPResponseReader answer(response,
                                   MakeResponseHeadExtras(configuration, {}, true).Text());
    AsyncSocketWriter writer(request.Connection());
    Clock& clock = CurrentClock();
    // Taken once before the loop, so all the waits together draw on one kFailureAnswerTime and a
    // client that reads in small sips does not renew it.
    const std::int64_t deadline = clock.DeadlineAfter(kFailureAnswerTime);
    const Event* const stop = request.StopEvent();
    while (!answer.IsDone()) {
      if (answer.Read(writer, ThrottledResponseSender::kUnpacedBytes) != 0) {
        continue;
      }
      // poll skips an entry with a negative descriptor, so a request without a stop event waits on
      // its socket alone.
      pollfd polls[2] = {{request.Connection().Socket(), POLLOUT, 0},
                         {stop != nullptr ? stop->Descriptor() : -1, POLLIN, 0}};
      if (clock.PollUntil(polls, 2, deadline) == 0 || polls[1].revents != 0) {
        return;
      }
    }
  } catch (const std::exception&) {
    // The client went away; nothing more to tell it.
  }
}

[[noreturn]] void RaiseThreadTakenBack() { throw ThreadTakenBack(); }

// Gives the thread slot back when the request thread's body ends, however it ends.
class ThreadSlot {
 public:
  ThreadSlot(HTTPPlugIn& plugIn, HoldLedger::HoldId slot) noexcept : plugIn_(plugIn), slot_(slot) {}
  ~ThreadSlot() { plugIn_.ReleaseThread(slot_); }
  // A copy would close the same slot a second time when it is destroyed.
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

 private:
  HTTPPlugIn& plugIn_;
  const HoldLedger::HoldId slot_;
};

}  // namespace

HTTPPlugIn::HTTPPlugIn(UText<UTF8> name, bool threaded)
    : ServerPlugIn(name),
      threaded_(threaded),
      runningThreads_(&RaiseThreadTakenBack),
      said_("Threads of plug-in " + name.StdString()) {
  ReadThreadLimit(kDefaultThreadLimit);
}

void HTTPPlugIn::ReadThreadLimit(std::int32_t defaultLimit) {
  threadLimit_ = static_cast<std::uint32_t>(
      ConfigurationNumber(kClientSettings, "HTTPServer", "ThreadLimit", Name(), defaultLimit)
          .Value());
}

std::uint32_t HTTPPlugIn::ReserveThreads() const noexcept {
  return static_cast<std::uint32_t>(HoldLedger::Reserve(threadLimit_));
}

// Gives 0 when no thread may start, which callers must test before using the slot. The ledger
// stays locked from the judgement to the booking, so two requests cannot both be granted the same
// last place.
HoldLedger::HoldId HTTPPlugIn::TryAcquireThread(const ClientAddressKey& address,
                                                HoldEndSignal* end) {
  const auto running = runningThreads_.Lock();
  if (threadLimit_ == 0) {
    return 0;
  }
  const HoldLedger::Plan plan =
      running->Judge(address, 1, threadLimit_, HoldLedger::Admission::kKeepingReserve);
  // Carrying the plan out may take threads back from other requests; each victim is logged with
  // its address while the ledger still knows it.
  if (!running->Carry(plan, [&](HoldLedger::HoldId victim, std::uint64_t) noexcept {
        said_.TakenBack(running->AddressOf(victim), address, "a running request", 1, "thread");
      })) {
    said_.Refused(address,
                  "\"Server too busy\": its network would hold more of the plug-in's threads than "
                  "another, within the last eighth of its limit, or none is free");
    return 0;
  }
  const HoldLedger::HoldId slot = running->Open(address, end);
  // Books the one thread that Judge was asked about. Total adds these up, which is why
  // RunningThreads can read the count straight from the ledger.
  running->AddFixed(slot, 1);
  return slot;
}

void HTTPPlugIn::ReleaseThread(HoldLedger::HoldId slot) noexcept {
  runningThreads_.Lock()->Close(slot);
}

std::uint32_t HTTPPlugIn::RunningThreads() const {
  return static_cast<std::uint32_t>(runningThreads_.Lock()->Total());
}

void HTTPPlugIn::HandleConnection(const SharingPtr<HTTPRequestParameters>& request,
                                  ResponseSenderSet& senders, const std::atomic<bool>& stopped,
                                  const HTTPServerConfiguration& configuration,
                                  ThreadGroup& threads) {
  // An unthreaded plug-in takes no slot: the request is finished, or has failed, before this call
  // returns.
  if (!threaded_) {
    RunRequest(request, stopped, configuration);
    return;
  }
  const HoldLedger::HoldId slot =
      TryAcquireThread(request->Connection().AddressKey(), &request->HoldEnd());
  if (slot == 0) {
    senders.Send(request, MakeServerTooBusyResponse());
    return;
  }
  try {
    // Fetched while the request is certainly there: the thread drops its share before it signals,
    // and may not ask the request for anything after that.
    Event* const wake = request->PumpWake();
    // The thread keeps the request alive through its own share, but holds the plug-in, the stop
    // flag and the configuration only by pointer or reference, so these must outlive it.
    threads.RunFunction([this, shared = request, &stopped, &configuration, wake, slot]() mutable {
      RequestThreadMain(shared, stopped, configuration, slot);
      // The pump takes the connection back as soon as this share is gone.
      shared.Reset();
      // Set after the share is dropped; a pump woken earlier could still find the request shared
      // and go back to waiting.
      if (wake != nullptr) {
        wake->Set();
      }
    });
  } catch (const std::exception&) {
    // The thread's body never ran, so no ThreadSlot exists to return the slot; without this call
    // the ledger would count a thread that is not there.
    ReleaseThread(slot);
    senders.Send(request, MakeErrorPageResponse(503));
    if (IsLogEnabled(kCriticalChannel)) {
      LogMessage(kCriticalChannel) << "Failed to create plugin thread for client "
                                   << IPAddress::Format(request->Connection().PeerAddress()).Text()
                                   << ": " << DescribeCurrentException();
    }
  }
}

void HTTPPlugIn::RunRequest(const SharingPtr<HTTPRequestParameters>& request,
                            const std::atomic<bool>& stopped,
                            const HTTPServerConfiguration& configuration) {
  // Formatted before the handler runs, so that the log lines further down can name the client
  // whatever became of the connection meanwhile.
  const CopiedUString<UTF8> client(IPAddress::Format(request->Connection().PeerAddress()).Text());
  bool aborted = false;
  std::optional<FailureAnswer> failure;
  try {
    auto interface = std::make_unique<HTTPPlugInInterface>(request, stopped, configuration);
    if (IsLogEnabled(kDebugChannel)) {
      LogMessage(kDebugChannel) << "Running plugin " << MaskedRequestURL(request->URL())
                                << " with client " << client;
    }
    HandleRequest(std::move(interface));
  } catch (const HTTPPlugInAbortException&) {
    aborted = true;
  } catch (...) {
    // The request's boundary: the table says what the failure is, where its line goes and what
    // the client hears.
    failure = FailureAnswers().Answer(std::current_exception());
    // Critical failures go through the boundary's own logging; the other channels are asked first
    // whether they are enabled, which saves building the description.
    if (failure->channel == kCriticalChannel) {
      LogBoundaryFailure({"Uncaught exception in plugin ", Name(), " with client ", client, ": "});
    } else if (IsLogEnabled(failure->channel)) {
      LogMessage(failure->channel) << "Uncaught exception in plugin " << Name() << " with client "
                                   << client << ": " << DescribeCurrentException();
    }
  }
  if (aborted && IsLogEnabled(kDebugChannel)) {
    LogMessage(kDebugChannel) << "HTTPPlugInAbortException in plugin " << Name() << " with client "
                              << client;
  }
  if (failure && request->Connection().IsOpen()) {
    // Open after a failure only when no byte of an answer went out (HTTPPlugInInterface).
    AnswerFailure(*request, *failure, configuration);
  }
  if (aborted || failure) {
    // The handler's interface may have kept the connection; an exchange that failed never does.
    request->Connection().Close();
  }
}

void HTTPPlugIn::RequestThreadMain(const SharingPtr<HTTPRequestParameters>& request,
                                   const std::atomic<bool>& stopped,
                                   const HTTPServerConfiguration& configuration,
                                   HoldLedger::HoldId slot) {
  // Declared first and so destroyed last: the slot stays taken until RunRequest is over, and is
  // returned also when naming the thread or the request raises.
  const ThreadSlot held(*this, slot);
  if (const std::optional<UText<UTF8>> path = request->TargetPath()) {
    NameCurrentThread(path->StdString().c_str());
  }
  RunRequest(request, stopped, configuration);
}

// Must be called inside a catch handler, since both the class and the description come from the
// exception being handled. If making them fails in turn, the result is empty and the caller has
// neither.
std::optional<HTTPPlugIn::ExchangeFailure> HTTPPlugIn::ClassCurrentFailure(
    const FailureAnswerTable& failures) noexcept {
  try {
    return ExchangeFailure{failures.Answer(std::current_exception()), DescribeCurrentException()};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void HTTPPlugIn::LogExchangeFailure(HTTPPlugInInterface& interface, UText<UTF8> component,
                                    const FailureAnswer& answer, UText<UTF8> description) {
  if (answer.channel == kCriticalChannel) {
    if (FoundationLog::IsEnabled(kCriticalChannel)) {
      FoundationLog::Write(kCriticalChannel, ConcatenateText(component, description).Text());
    }
  } else {
    interface.LogRequestError(component, description);
  }
}

void HTTPPlugIn::SendFailureAnswer(HTTPPlugInInterface& interface, const FailureAnswer& answer) {
  // Once an answer has begun, a second status line would land in the middle of it, so the client
  // is then sent nothing more.
  if (!interface.ResponseStarted()) {
    HTTPResponse response = MakeTextStatusResponse(answer.status, answer.text.Text());
    answer.AddHeadersTo(response);
    SendHTTPResponse(interface.ResponseReceiver(), response);
  }
}

void HTTPPlugIn::LogUnansweredFailure(HTTPPlugInInterface& interface,
                                      UText<UTF8> component) noexcept {
  // The method is noexcept, so an exception escaping from the description or the logging would end
  // the process.
  try {
    interface.LogRequestError(component, DescribeCurrentException().Text());
  } catch (const std::exception&) {
    // The line is lost.
  }
}
