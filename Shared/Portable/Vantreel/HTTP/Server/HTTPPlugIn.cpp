#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugIn.h"

#include <string>
#include <utility>

#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Exceptions/RunAtBoundary.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/MaskedRequestURL.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/RequestTargetPath.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ResponseSenderSet.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationNumber.h"
#include "Shared/Portable/Vantreel/Threads/ThreadGroup.h"
#include "Shared/Portable/Vantreel/Threads/ThreadName.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

namespace {

// Gives the thread slot back when the request thread's body ends, however it ends.
class ThreadSlot {
 public:
  explicit ThreadSlot(HTTPPlugIn& plugIn) noexcept : plugIn_(plugIn) {}
  ~ThreadSlot() { plugIn_.ReleaseThread(); }
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

 private:
  HTTPPlugIn& plugIn_;
};

}  // namespace

HTTPPlugIn::HTTPPlugIn(UText<UTF8> name, bool threaded) : threaded_(threaded) {
  paths_.emplace_back(name);
  ReadThreadLimit(kDefaultThreadLimit);
}

void HTTPPlugIn::ReadThreadLimit(std::int32_t defaultLimit) {
  threadLimit_ = static_cast<std::uint32_t>(
      ConfigurationNumber(kClientSettings, "HTTPServer", "ThreadLimit", Name(), defaultLimit)
          .Value());
}

void HTTPPlugIn::AddPath(UText<UTF8> path) { paths_.emplace_back(path); }

bool HTTPPlugIn::TryAcquireThread() {
  const auto running = runningThreads_.Lock();
  if (*running >= threadLimit_) {
    return false;
  }
  ++*running;
  return true;
}

void HTTPPlugIn::ReleaseThread() {
  const auto running = runningThreads_.Lock();
  --*running;
}

std::uint32_t HTTPPlugIn::RunningThreads() const { return *runningThreads_.Lock(); }

void HTTPPlugIn::HandleConnection(const SharingPtr<HTTPRequestParameters>& request,
                                  ResponseSenderSet& senders, const std::atomic<bool>& stopped,
                                  const HTTPServerConfiguration& configuration,
                                  ThreadGroup& threads) {
  if (!threaded_) {
    RunRequest(request, stopped, configuration);
    return;
  }
  if (!TryAcquireThread()) {
    senders.Send(request, MakeTextResponse(503, "Server too busy"));
    return;
  }
  try {
    threads.RunFunction([this, request, &stopped, &configuration] {
      RequestThreadMain(request, stopped, configuration);
    });
  } catch (const std::exception&) {
    ReleaseThread();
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
  const CopiedUString<UTF8> client(IPAddress::Format(request->Connection().PeerAddress()).Text());
  bool aborted = false;
  const bool returned =
      RunAtBoundary({"Uncaught exception in plugin ", Name(), " with client ", client, ": "}, [&] {
        auto interface = std::make_unique<HTTPPlugInInterface>(request, stopped, configuration);
        if (IsLogEnabled(kDebugChannel)) {
          LogMessage(kDebugChannel)
              << "Running plugin " << MaskedRequestURL(request->URL()) << " with client " << client;
        }
        try {
          HandleRequest(std::move(interface));
        } catch (const HTTPPlugInAbortException&) {
          aborted = true;
        }
      });
  if (aborted && IsLogEnabled(kDebugChannel)) {
    LogMessage(kDebugChannel) << "HTTPPlugInAbortException in plugin " << Name() << " with client "
                              << client;
  }
  if (aborted || !returned) {
    // The handler's interface may have kept the connection; an exchange that failed never does.
    request->Connection().Close();
  }
}

void HTTPPlugIn::RequestThreadMain(const SharingPtr<HTTPRequestParameters>& request,
                                   const std::atomic<bool>& stopped,
                                   const HTTPServerConfiguration& configuration) {
  const ThreadSlot slot(*this);
  if (const std::optional<UText<UTF8>> path = RequestTargetPath(request->URL())) {
    NameCurrentThread(path->StdString().c_str());
  }
  RunRequest(request, stopped, configuration);
}
