#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/Data/SharingPtr.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/FailureAnswerTable.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugInInterface.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestParameters.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ServerPlugIn.h"
#include "Shared/Portable/Vantreel/Holds/HoldLedger.h"
#include "Shared/Portable/Vantreel/Holds/HoldLog.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Threads/MutexGuarded.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

class HTTPServerConfiguration;
class ResponseSenderSet;
class ThreadGroup;

// A plug-in whose requests each run with the request's interface (ServerPlugIn). A threaded
// plug-in runs every request on a thread of its own of the server's group, at most ThreadLimit at
// once: the setting "_HTTPServer_ThreadLimit_{name}" of the client settings (default 250), read
// once when the plug-in is made, so that a change counts from the next start; 0 refuses every
// request. Beyond the limit, or beyond the share below, the client gets 503 "Server too busy".
// Threads are paid for with bytes: the server routes a request only once its head and the first
// block of its body arrived (ReadingHTTPConnection.h), so a head alone or a trickled body never
// holds one. Each running thread is a hold of the plug-in's ledger (HoldLedger.h) under its
// client address (ClientAddressKey: an IPv6 /64, a mapped IPv4 address as itself, each counted in
// its wider networks too), and the ledger's reserve applies: while at least an eighth of the limit
// would stay free (HoldLedger::Reserve, at least one thread) any request gets a thread, so that a
// crowd behind one address (a NAT, a branch office), or a crowd of a few addresses within the
// limit (200 clients over eight addresses of the default 250), is served at full speed; the last
// eighth goes to an address whose networks would then hold no more than the least other holder (a
// tie gets a thread: none stays idle while a network holding no more than the others asks), never
// to an address alone, nor within a network alone to one that would tie another of it, so that no
// crowd of one network shuts out a third (a plug-in of one thread serves one request at a time).
// A request the reserve or the limit refuses takes a thread back from the address holding the
// most (HoldLedger::Judge, kKeepingReserve), while that address would still hold strictly more
// than the request's with it, whatever its request does: that request ends at its next read of
// the body, at once when it waits for it (ThreadTakenBack, answered 503 "Server too busy"), and
// gives back its thread and all it held, and the refused request runs at once (so for the moment
// that the one taken back takes to end, one thread more than the limit runs). Each take-back and each "Server too busy" is said once per network on
// "critical" ("Threads of plug-in {name}: ...", HoldLog.h).
// A request runs as RunRequest says: the handler gets the request's interface and raises what it
// cannot answer; whatever escapes it never reaches the server. The server's stop is a "debug" line
// "HTTPPlugInAbortException in plugin {name} with client {ip}"; any other failure is answered by
// the plug-in's FailureAnswerTable (FailureAnswers): the line "Uncaught exception in plugin {name}
// with client {ip}: {text}" on the class's channel (an expected failure, a NonDumpableException,
// on "debug", any other on "critical"), and, before any byte of the answer went out, a one-line
// text answer of the class's status and text saying "Connection: close" (400 "Bad Request", 500
// "Internal Server Error"); after that the client has what the handler wrote. Either way the
// connection then closes. A plug-in whose answers to failures belong to its exchange runs its
// body in RunExchange instead. Ownership: owned by the registry, which outlives the server and
// its request threads. Threads: HandleConnection runs on the server's pump
// thread, HandleRequest on request threads, any number at once; a subclass keeps per-request state
// in locals and guards what its requests share.
class HTTPPlugIn : public ServerPlugIn {
 public:
  static constexpr std::int32_t kDefaultThreadLimit = 250;

  // Reads the thread limit of the name (a path without a leading "/") and takes the name as the
  // first path.
  HTTPPlugIn(UText<UTF8> name, bool threaded);

  // Runs one request to its end. Takes the interface; destroying it finishes the exchange (the
  // answer flushed, the body drained, the connection kept or closed), also when the handler
  // raises.
  virtual void HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) = 0;
  // Takes a request that the server routed here, on the pump thread. Unthreaded: RunRequest at
  // once. Threaded: a thread slot and RequestThreadMain on a thread of the group, whose body holds
  // a share of the request until the group reaps it; without a free slot the answer is 503 "Server
  // too busy" (text/plain, said once per network as above); a thread that cannot start gives its slot back, the 503
  // error page and the "critical" line "Failed to create plugin thread for client {ip}: {text}".
  // Answers go out through the senders. Raises only what queueing an answer raises.
  // (A plug-in that answers on the pump is a PumpPlugIn.)
  void HandleConnection(const SharingPtr<HTTPRequestParameters>& request,
                        ResponseSenderSet& senders, const std::atomic<bool>& stopped,
                        const HTTPServerConfiguration& configuration,
                        ThreadGroup& threads) override;

  bool IsThreaded() const noexcept { return threaded_; }
  std::uint32_t ThreadLimit() const noexcept { return threadLimit_; }
  // The free threads within which the reserve applies: an eighth of the limit, at least one.
  std::uint32_t ReserveThreads() const noexcept;

  // Takes a thread slot for a request of the address when the limit and the reserve allow it, or
  // when a thread is taken back for it (see above): its hold, 0 when refused. `end`, the request's
  // signal (HTTPRequestParameters::HoldEnd), ends the request when its thread is taken back, and
  // must outlive the slot. ReleaseThread gives it back.
  HoldLedger::HoldId TryAcquireThread(const ClientAddressKey& address,
                                      HoldEndSignal* end = nullptr);
  void ReleaseThread(HoldLedger::HoldId slot) noexcept;
  std::uint32_t RunningThreads() const;

  // Runs the request on the calling thread: the interface, the "debug" line "Running plugin {url}
  // with client {ip}" (secret parameters of the URL masked), HandleRequest, and the failure
  // handling above. A threaded request's body then lets go of the request and signals the pump's
  // wake-up (HTTPRequestParameters::PumpWake), so that a kept connection goes back at once.
  void RunRequest(const SharingPtr<HTTPRequestParameters>& request,
                  const std::atomic<bool>& stopped, const HTTPServerConfiguration& configuration);
  // The body of a request thread: names the thread after the request's path, runs the request and
  // releases the thread slot, whatever happens.
  void RequestThreadMain(const SharingPtr<HTTPRequestParameters>& request,
                         const std::atomic<bool>& stopped,
                         const HTTPServerConfiguration& configuration, HoldLedger::HoldId slot);

 protected:
  // Reads the limit again with another default, for a plug-in whose requests need fewer threads;
  // called from the subclass's constructor.
  void ReadThreadLimit(std::int32_t defaultLimit);
  // The boundary of a request whose failures are answered within its exchange: runs the body;
  // true when it returned. A failure (the server's stop included) is classed by the plug-in's
  // table for the exchange (`failures`, which must outlive the call; the plug-in's other failures
  // keep FailureAnswers) and written (LogExchangeFailure); then `noteFailure` runs, and the
  // answer goes out (SendFailureAnswer) through the interface, which then ends the exchange as it
  // ends any other. A client that cannot be told is written with the request's error line. Raises
  // nothing.
  template <class Body, class Note>
  bool RunExchange(HTTPPlugInInterface& interface, UText<UTF8> component,
                   const FailureAnswerTable& failures, Body&& body, Note&& noteFailure) noexcept {
    std::optional<ExchangeFailure> failure;
    try {
      body();
      return true;
    } catch (...) {
      // The request's boundary: the failure is logged and answered below.
      failure = ClassCurrentFailure(failures);
    }
    if (failure) {
      AnswerExchangeFailure(interface, component, *failure, noteFailure);
    }
    return false;
  }
  template <class Body>
  bool RunExchange(HTTPPlugInInterface& interface, UText<UTF8> component,
                   const FailureAnswerTable& failures, Body&& body) noexcept {
    return RunExchange(interface, component, failures, std::forward<Body>(body), [] {});
  }
  // RunExchange for a request that ends at the server's stop as any handler's does: the stop
  // (HTTPPlugInAbortException) passes out unanswered to the request's boundary (RunRequest), which
  // logs it and closes the connection; every other failure is classed, written and answered as
  // there. Raises only the stop.
  template <class Body>
  bool RunStoppableExchange(HTTPPlugInInterface& interface, UText<UTF8> component,
                            const FailureAnswerTable& failures, Body&& body) {
    std::optional<ExchangeFailure> failure;
    try {
      body();
      return true;
    } catch (const HTTPPlugInAbortException&) {
      throw;
    } catch (...) {
      // The request's boundary: the failure is logged and answered below.
      failure = ClassCurrentFailure(failures);
    }
    if (failure) {
      auto noNote = [] {};
      AnswerExchangeFailure(interface, component, *failure, noNote);
    }
    return false;
  }

  // Writes the failure of RunExchange: with the request's error line
  // (HTTPPlugInInterface::LogRequestError: the component and the description) when the class's
  // channel is "debug", else as one line of the component and the description on "critical".
  virtual void LogExchangeFailure(HTTPPlugInInterface& interface, UText<UTF8> component,
                                  const FailureAnswer& answer, UText<UTF8> description);
  // Sends the answer of RunExchange unless one had begun (ResponseStarted): the class's status
  // and text as a text answer with the agent status header (MakeTextStatusResponse). A plug-in
  // whose answers to failures have another form writes that instead. May raise what writing
  // raises.
  virtual void SendFailureAnswer(HTTPPlugInInterface& interface, const FailureAnswer& answer);

 private:
  struct ExchangeFailure {
    FailureAnswer answer;
    CopiedUString<UTF8> description;
  };
  // Inside RunExchange's catch block: the failure being handled, classed and described; nothing
  // when even that failed (memory ran out), and the client is not answered.
  static std::optional<ExchangeFailure> ClassCurrentFailure(
      const FailureAnswerTable& failures) noexcept;
  // Logs, notes and answers the failure; raises nothing.
  template <class Note>
  void AnswerExchangeFailure(HTTPPlugInInterface& interface, UText<UTF8> component,
                             const ExchangeFailure& failure, Note& noteFailure) noexcept {
    try {
      LogExchangeFailure(interface, component, failure.answer, failure.description.Text());
      noteFailure();
      SendFailureAnswer(interface, failure.answer);
    } catch (...) {
      // The client is gone or stalled; there is nobody left to tell.
      LogUnansweredFailure(interface, component);
    }
  }
  // Inside a catch block: the request's error line for the failure being handled; never raises.
  static void LogUnansweredFailure(HTTPPlugInInterface& interface,
                                   UText<UTF8> component) noexcept;

  std::uint32_t threadLimit_ = 0;
  const bool threaded_;
  // The running threads, a hold each; a take-back ends its request with ThreadTakenBack.
  MutexGuarded<HoldLedger> runningThreads_;
  HoldLog said_;
};
