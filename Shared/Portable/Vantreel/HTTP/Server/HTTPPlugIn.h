#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "Shared/Portable/Vantreel/Data/SharingPtr.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugInInterface.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestParameters.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Threads/MutexGuarded.h"

class HTTPServerConfiguration;
class ResponseSenderSet;
class ThreadGroup;

// The base of every request handler of the HTTP server. A plug-in is registered under its URL
// paths (PlugInRegistry), the first of which is its name; the server hands it each request routed
// to it. A threaded plug-in runs every request on a thread of its own of the server's group, at
// most ThreadLimit at once: the setting "_HTTPServer_ThreadLimit_{name}" of the client settings
// (default 250), read once when the plug-in is made, so that a change counts from the next start;
// 0 refuses every request. Beyond the limit the client gets 503 "Server too busy".
// A request runs as RunRequest says: the handler gets the request's interface, and whatever
// escapes it never reaches the server: the server's stop is a "debug" line
// "HTTPPlugInAbortException in plugin {name} with client {ip}"; an expected failure (a
// NonDumpableException: the client's bad input, its time-out, a client that went away) the line
// "Uncaught exception in plugin {name} with client {ip}: {text}" on "debug", any other failure the
// same line on "critical". A failure before any byte of the answer went out is answered with a
// one-line text answer saying "Connection: close", 400 "Bad Request" for an expected failure and
// 500 "Internal Server Error" otherwise; after that the client has what the handler wrote. Either
// way the connection then closes. Ownership: owned by the registry, which
// outlives the server and its request threads. Threads: HandleConnection runs on the server's pump
// thread, HandleRequest on request threads, any number at once; a subclass keeps per-request state
// in locals and guards what its requests share.
class HTTPPlugIn {
 public:
  static constexpr std::int32_t kDefaultThreadLimit = 250;

  // Reads the thread limit of the name (a path without a leading "/") and takes the name as the
  // first path.
  HTTPPlugIn(UText<UTF8> name, bool threaded);
  virtual ~HTTPPlugIn() = default;
  HTTPPlugIn(const HTTPPlugIn&) = delete;
  HTTPPlugIn& operator=(const HTTPPlugIn&) = delete;

  // Runs one request to its end. Takes the interface; destroying it finishes the exchange (the
  // answer flushed, the body drained, the connection kept or closed), also when the handler
  // raises.
  virtual void HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) = 0;
  // Takes a request that the server routed here, on the pump thread. Unthreaded: RunRequest at
  // once. Threaded: a thread slot and RequestThreadMain on a thread of the group, whose body holds
  // a share of the request until the group reaps it; without a free slot the answer is 503 "Server
  // too busy" (text/plain, nothing logged); a thread that cannot start gives its slot back, the 503
  // error page and the "critical" line "Failed to create plugin thread for client {ip}: {text}".
  // Answers go out through the senders. Raises only what queueing an answer raises.
  // A plug-in that answers from what it finds at once (a file to send, a short refusal) overrides
  // this to answer on the pump thread through the senders, and starts no thread; its HandleRequest
  // is then never called. Such an override must not block: every connection waits on it.
  virtual void HandleConnection(const SharingPtr<HTTPRequestParameters>& request,
                        ResponseSenderSet& senders, const std::atomic<bool>& stopped,
                        const HTTPServerConfiguration& configuration, ThreadGroup& threads);
  // Whether a relay that authenticates its clients lets only clients with a verified certificate
  // reach the plug-in, and only registered computers among them.
  virtual bool RequiresAuthentication() const { return true; }
  virtual bool RequiresRegisteredComputer() const { return true; }
  // Whether the plug-in is given HEAD requests, which it must answer as the GET without the body;
  // the server answers a HEAD to any other plug-in with 501.
  virtual bool AnswersHEAD() const { return false; }

  // One more path under which the plug-in is registered.
  void AddPath(UText<UTF8> path);
  const std::vector<CopiedUString<UTF8>>& Paths() const noexcept { return paths_; }
  // The first path.
  UText<UTF8> Name() const noexcept { return paths_.front().Text(); }
  bool IsThreaded() const noexcept { return threaded_; }
  std::uint32_t ThreadLimit() const noexcept { return threadLimit_; }

  // Takes a thread slot when fewer than ThreadLimit requests run; ReleaseThread gives it back.
  bool TryAcquireThread();
  void ReleaseThread();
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
                         const HTTPServerConfiguration& configuration);

 protected:
  // Reads the limit again with another default, for a plug-in whose requests need fewer threads;
  // called from the subclass's constructor.
  void ReadThreadLimit(std::int32_t defaultLimit);

 private:
  std::uint32_t threadLimit_ = 0;
  std::vector<CopiedUString<UTF8>> paths_;
  const bool threaded_;
  MutexGuarded<std::uint32_t> runningThreads_{0u};
};
