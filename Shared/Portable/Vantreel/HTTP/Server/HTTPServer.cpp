#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>
#include <utility>

#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/MaskedRequestURL.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugIn.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ReadingHTTPConnection.h"
#include "Shared/Portable/Vantreel/HTTP/Server/RequestTargetPath.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ServedFileCache.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ServerTLSContext.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/TLSContexts.h"
#include "Shared/Portable/Vantreel/Platform/Errors.h"
#include "Shared/Portable/Vantreel/Platform/HeapThresholds.h"
#include "Shared/Portable/Vantreel/Platform/OpenFileLimits.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

namespace {

constexpr std::int32_t kHeadTooLargeStatus = 431;

// The most connections one listening socket hands over in one pass.
constexpr std::uint32_t kAcceptsPerPass = 64;

// Descriptors beyond two per connection (a socket and a file being served): listening sockets,
// log files, databases, the process's own.
constexpr std::uint64_t kSpareDescriptors = 256;

// Marks the server stopped however the pump ends, so that request threads give up.
class StoppedOnExit {
 public:
  explicit StoppedOnExit(std::atomic<bool>& stopped) noexcept : stopped_(stopped) {}
  ~StoppedOnExit() { stopped_.store(true, std::memory_order_release); }
  StoppedOnExit(const StoppedOnExit&) = delete;
  StoppedOnExit& operator=(const StoppedOnExit&) = delete;

 private:
  std::atomic<bool>& stopped_;
};

void LogAcceptFailure(UText<UTF8> channel) {
  if (IsLogEnabled(channel)) {
    LogMessage(channel) << "PumpSockets accept error: " << DescribeCurrentException();
  }
}

}  // namespace

HTTPServer::HTTPServer(const HTTPServerConfiguration& configuration, const PlugInRegistry& registry,
                       Event& stopEvent, ListeningSocketList* sockets,
                       std::optional<AutoSSL_CTX> tlsContext)
    : configuration_(configuration),
      registry_(registry),
      stopEvent_(stopEvent),
      senders_(configuration),
      sockets_(sockets != nullptr ? sockets : &ownSockets_) {
  RaiseOpenFileLimit(2 * static_cast<std::uint64_t>(configuration.MaxConnections) +
                     ServedFileCache::kMostFiles + kMostWaitingNewcomers + kSpareDescriptors);
  FixHeapThresholds();
  if (sockets == nullptr) {
    StartHTTPServer(configuration, stopEvent, ownSockets_);
  }
  if (sockets_->empty()) {
    throw HTTPServerInitalizationError();
  }
  tlsContext_ = tlsContext ? std::move(*tlsContext) : CreateServerTLSContext(configuration);
}

HTTPServer::~HTTPServer() {
  stopEvent_.Set();
  stopped_.store(true, std::memory_order_release);
  threads_.JoinAll();
  // The rest goes with the members: the own listening sockets, the requests in use, the senders
  // (closing unfinished connections), the reading connections, the TLS context.
}

void HTTPServer::SetTLSContext(AutoSSL_CTX context) noexcept { tlsContext_ = std::move(context); }

void HTTPServer::RequestClientCertificates() noexcept {
  if (tlsContext_) {
    RequestAnyClientCertificate(tlsContext_.Get());
  }
}

bool HTTPServer::Authorize(AcceptedSocket& /*connection*/, ServerPlugIn* /*plugIn*/) {
  return true;
}

int HTTPServer::FilterRequest(const SharingPtr<HTTPRequestParameters>& /*request*/) { return -1; }

std::uint16_t HTTPServer::PortForTest() const { return sockets_->front()->PortForTest(); }

std::uint32_t HTTPServer::ReadingCountForTest() const noexcept {
  return static_cast<std::uint32_t>(reading_.size());
}

std::uint32_t HTTPServer::InUseCountForTest() const noexcept {
  return static_cast<std::uint32_t>(inUse_.size());
}

std::uint32_t HTTPServer::WaitingCountForTest() const noexcept {
  return static_cast<std::uint32_t>(waiting_.size());
}

void HTTPServer::PumpSockets() {
  const StoppedOnExit stoppedOnExit(stopped_);
  std::uint32_t busy = 0;
  // After the first look, the stop event is seen by each pass's wait (it is in the set), not by a
  // call of its own.
  bool stopping = stopEvent_.Wait(0);
  while (!stopping) {
    try {
      sets_.Clear();
      sets_.AddRead(wake_.Descriptor());
      sets_.AddRead(stopEvent_.Descriptor());
      if (HasRoom() || HasPlaceToTake(0)) {
        for (const std::unique_ptr<ListeningSocket>& listening : *sockets_) {
          sets_.AddRead(listening->Socket());
        }
      }
      for (const std::unique_ptr<ReadingHTTPConnection>& connection : reading_) {
        sets_.AddRead(connection->Socket());
      }
      senders_.AddSockets(sets_);
      Select(PassDeadline());
      if (sets_.IsReadable(wake_.Descriptor())) {
        // Before the take-back: a hand-back signalled from now on wakes the next wait.
        wake_.Reset();
      }
      stopping = sets_.IsReadable(stopEvent_.Descriptor());
      ServiceSockets(CurrentClock().MonotonicMicroseconds());
      busy = 0;
    } catch (const SocketBusyError&) {
      if (busy == 0 && IsLogEnabled(kDebugChannel)) {
        LogMessage(kDebugChannel) << "SocketBusyError encountered, retrying for up to 30 seconds.";
      }
      if (busy++ >= kBusyRetries) {
        if (IsLogEnabled(kCriticalChannel)) {
          LogMessage(kCriticalChannel) << "SocketBusyError persisted for 30 seconds, exiting.";
        }
        throw;
      }
      stopping = stopEvent_.Wait(kBusyWait);
    }
  }
}

bool HTTPServer::HasRoom() const noexcept {
  return reading_.size() + inUse_.size() < configuration_.MaxConnections;
}

std::uint64_t HTTPServer::AddressPlaceLimit() const noexcept {
  return HoldLedger::AddressShare(configuration_.MaxConnections);
}

HTTPServer::ReadingList::iterator HTTPServer::FindEvictable(std::size_t accepted,
                                                            const ClientAddressKey& address,
                                                            HoldLedger::Units kind) {
  // The newest connections are at the back: the last `accepted` are this pass's own.
  const auto older = reading_.begin() + static_cast<std::ptrdiff_t>(reading_.size() - accepted);
  for (auto place = reading_.begin(); place != older; ++place) {
    const ReadingHTTPConnection& connection = **place;
    const AcceptedSocket& socket = connection.Request()->Connection();
    if (socket.AddressKey() == address && !connection.IsRequestUnderWay() &&
        (kind == HoldLedger::Units::kAll || places_.Spare(socket.PlaceHold()) != 0)) {
      return place;
    }
  }
  return reading_.end();
}

HTTPServer::ReadingList::iterator HTTPServer::FindPlaceToTake(std::size_t accepted,
                                                              const ClientAddressKey& newcomer) {
  if (const std::optional<ClientAddressKey> holder =
          places_.BiggestHolder(HoldLedger::Units::kSpare)) {
    const ReadingList::iterator victim =
        FindEvictable(accepted, *holder, HoldLedger::Units::kSpare);
    if (victim != reading_.end()) {
      return victim;
    }
  }
  if (const std::optional<ClientAddressKey> holder = places_.BiggestHolderFor(newcomer, 1)) {
    return FindEvictable(accepted, *holder, HoldLedger::Units::kAll);
  }
  return reading_.end();
}

bool HTTPServer::HasPlaceToTake(std::size_t accepted) {
  // No peer connects from 0.0.0.0: its networks hold no place.
  return FindPlaceToTake(accepted, ClientAddressKey()) != reading_.end();
}

void HTTPServer::Evict(ReadingList::iterator place) {
  ReadingHTTPConnection& silent = **place;
  ReleasePlace(silent.Request()->Connection());
  silent.Close();
  // The record closes its socket as it goes, which ends its registration in the wait set.
  sets_.Forget(silent.Socket());
  reading_.erase(place);
}

HTTPServer::Admission HTTPServer::AdmitConnection(const AcceptedSocket& connection,
                                                  std::size_t accepted, bool full) {
  const ClientAddressKey& address = connection.AddressKey();
  const bool atShare = places_.HeldBy(address) >= AddressPlaceLimit();
  if (!full && !atShare) {
    return Admission::kAdmitted;
  }
  const ReadingList::iterator victim =
      atShare ? FindEvictable(accepted, address, HoldLedger::Units::kAll)
              : FindPlaceToTake(accepted, address);
  if (victim == reading_.end()) {
    return atShare ? Admission::kRefused : Admission::kWaits;
  }
  Evict(victim);
  return Admission::kAdmitted;
}

void HTTPServer::LogRefusal(const AcceptedSocket& connection) {
  if (IsLogEnabled(kDebugChannel)) {
    LogMessage(kDebugChannel) << "Refusing HTTP connection on "
                              << IPAddress::Format(connection.PeerAddress()).Text();
  }
}

void HTTPServer::AdmitWaitingNewcomers(std::size_t& accepted) {
  for (auto newcomer = waiting_.begin(); newcomer != waiting_.end();) {
    const Admission admission = AdmitConnection(*newcomer, accepted, !HasRoom());
    if (admission == Admission::kWaits) {
      ++newcomer;
      continue;
    }
    if (admission == Admission::kAdmitted) {
      EnterTable(std::move(*newcomer));
      ++accepted;
    } else {
      LogRefusal(*newcomer);
    }
    // A refused one closes as it goes.
    newcomer = waiting_.erase(newcomer);
  }
}

bool HTTPServer::IsWaitingNewcomerAdmissible() {
  if (waiting_.empty()) {
    return false;
  }
  if (HasRoom()) {
    return true;
  }
  // As AdmitConnection judges each at the start of the next pass, none accepted before it.
  return std::any_of(waiting_.begin(), waiting_.end(), [this](const AcceptedSocket& newcomer) {
    const ClientAddressKey& address = newcomer.AddressKey();
    return places_.HeldBy(address) >= AddressPlaceLimit() ||
           FindPlaceToTake(0, address) != reading_.end();
  });
}

void HTTPServer::EnterTable(AcceptedSocket connection) {
  // The read time-out starts as the newcomer enters, never before the client connected.
  reading_.push_back(std::make_unique<ReadingHTTPConnection>(
      std::move(connection), configuration_, CurrentClock().MonotonicMicroseconds()));
  TakePlace(reading_.back()->Request()->Connection());
}

void HTTPServer::TakePlace(AcceptedSocket& connection) {
  const HoldLedger::HoldId hold = places_.Open(connection.AddressKey());
  places_.AddSpare(hold, 1);
  connection.SetPlaceHold(hold);
}

void HTTPServer::NoteCompleteHead(AcceptedSocket& connection) noexcept {
  if (places_.Spare(connection.PlaceHold()) != 0) {
    places_.MakeAllFixed(connection.PlaceHold());
  }
}

void HTTPServer::ReleasePlace(AcceptedSocket& connection) noexcept {
  places_.Close(connection.PlaceHold());
  connection.SetPlaceHold(0);
}

std::int64_t HTTPServer::PassDeadline() {
  const std::int64_t now = CurrentClock().MonotonicMicroseconds();
  if (again_ || IsWaitingNewcomerAdmissible()) {
    return now;
  }
  std::int64_t deadline = senders_.NextDeadline(now);
  for (const std::unique_ptr<ReadingHTTPConnection>& connection : reading_) {
    deadline = std::min(deadline, connection->Deadline());
  }
  if (threads_.Count() != 0) {
    // Ended threads are joined on a later pass; their requests came back on the wake-up.
    deadline = std::min(deadline, now + kReapWait);
  }
  return deadline;
}

void HTTPServer::Select(std::int64_t deadline) {
  const std::int64_t now = CurrentClock().MonotonicMicroseconds();
  sets_.Select(deadline == Clock::kNoDeadline ? -1 : std::max<std::int64_t>(deadline - now, 0));
}

void HTTPServer::ServiceSockets(std::int64_t now) {
  OnPump();
  // Reaped before the take-back: a thread that ended holds a share of its request until then.
  threads_.ReapFinished();
  TakeBackFinishedRequests(now);
  // Accepted where the room is known, and read in this same pass: a client's request most often
  // arrives with its connection, and a wait for it would cost a pass.
  const std::size_t accepted = AcceptConnections();
  ServiceReadingConnections(now, accepted);
  // New answers are offered to their sockets at once, without a wait for writability, and before
  // the answers under way take their turns: a request that came during the last pass waits for no
  // stream's turn of this one.
  senders_.WriteNewSenders(now);
  senders_.ServiceWritable(sets_, now);
  again_ = TakeBackFinishedRequests(now);
}

std::size_t HTTPServer::AcceptConnections() {
  std::size_t accepted = 0;
  // Those that wait were in the listen queue before anyone the listeners hand over now.
  AdmitWaitingNewcomers(accepted);
  for (const std::unique_ptr<ListeningSocket>& listening : *sockets_) {
    if (!sets_.IsReadable(listening->Socket())) {
      continue;
    }
    // Several clients that wait are taken in one pass, while the limit leaves room or an older
    // reading connection would be closed for a newcomer of a network that holds no place.
    for (std::uint32_t taken = 0; taken < kAcceptsPerPass; ++taken) {
      const bool full = !HasRoom();
      if (full && !HasPlaceToTake(accepted)) {
        break;
      }
      try {
        AcceptedSocket connection = listening->Accept(tlsContext_.Get());
        if (!connection.IsOpen()) {
          // Nobody waits any more.
          break;
        }
        // Its number may have been a socket the wait set watched, closed since.
        sets_.Forget(connection.Socket());
        const Admission admission = AdmitConnection(connection, accepted, full);
        if (admission == Admission::kAdmitted) {
          EnterTable(std::move(connection));
          ++accepted;
        } else if (admission == Admission::kWaits && waiting_.size() < kMostWaitingNewcomers) {
          waiting_.push_back(std::move(connection));
        } else {
          // Closed as it goes.
          LogRefusal(connection);
        }
      } catch (const SocketClosedError&) {
        LogAcceptFailure(kDebugChannel);
      } catch (const SocketError& error) {
        // The client went away between the wait and the accept.
        if (error.Code() != EAGAIN && error.Code() != EWOULDBLOCK) {
          LogAcceptFailure(kCriticalChannel);
        }
        break;
      } catch (const std::exception&) {
        LogAcceptFailure(kCriticalChannel);
        break;
      }
    }
  }
  return accepted;
}

bool HTTPServer::TakeBackFinishedRequests(std::int64_t now) {
  bool carried = false;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < inUse_.size(); ++i) {
    SharingPtr<HTTPRequestParameters>& request = inUse_[i];
    if (!request.IsUnique()) {
      if (kept != i) {
        inUse_[kept] = std::move(request);
      }
      ++kept;
      continue;
    }
    if (request->Connection().IsOpen()) {
      // The carried bytes are copied into the new record before the old one goes.
      const ConstByteRange body = request->Body();
      carried = carried || !body.IsEmpty();
      reading_.push_back(std::make_unique<ReadingHTTPConnection>(
          request->TakeConnection(), configuration_, now, body, request->UnreadBodyBytes()));
    } else {
      ReleasePlace(request->Connection());
    }
    request.Reset();
  }
  inUse_.resize(kept);
  return carried;
}

void HTTPServer::ServiceReadingConnections(std::int64_t now, std::size_t accepted) {
  // Connections that brought bytes in this pass (and the new ones) go to the back, behind the
  // idle ones, in their order; the idle ones close up in theirs.
  const std::size_t firstAccepted = reading_.size() - accepted;
  std::size_t kept = 0;
  // Also when a failure leaves the pass: no place of the list stays empty, no connection is lost.
  struct CloseUp {
    HTTPServer& server;
    const std::size_t& kept;
    ~CloseUp() { server.CloseUpReading(kept); }
  } const closeUp{*this, kept};
  for (std::size_t i = 0; i < reading_.size(); ++i) {
    ReadingHTTPConnection& connection = *reading_[i];
    bool active = false;
    bool keep = false;
    bool failed = true;
    // A dispatch lists the request in use, also when it fails afterwards.
    const std::size_t listed = inUse_.size();
    try {
      const bool readable = i >= firstAccepted || sets_.IsReadable(connection.Socket());
      if (connection.HasCarriedData() || readable) {
        active = true;
        ReadConnection(connection, readable, now);
      }
      if (connection.HasPeerClosed()) {
        // The usual end of a kept connection, met without a raise.
        if (IsLogEnabled(kDebugChannel)) {
          LogConnectionFailure(connection, "Connection closed by remote host",
                               SocketClosedError().Message());
        }
      } else {
        connection.CheckReadTimeout(now);
        keep = !connection.IsDone();
        failed = false;
        if (connection.FellBehind()) {
          // As a plug-in answers a body below the least rate; the place goes with the answer.
          senders_.Send(connection.Request(), MakeTextResponse(408, "Request Timeout"), true);
        }
      }
    } catch (const SocketClosedError&) {
      LogConnectionFailure(connection, "Connection closed by remote host");
    } catch (const SSL_read_Failed&) {
      LogConnectionFailure(connection, "OpenSSL read connection failed");
    } catch (const OpenSSLError& error) {
      if (IsLogEnabled(kAuditSSLChannel)) {
        LogMessage(kAuditSSLChannel)
            << "OpenSSL connection failed "
            << IPAddress::Format(connection.Request()->Connection().PeerAddress()).Text() << ": "
            << error.what();
      }
      LogConnectionFailure(connection, "OpenSSL connection failed");
    } catch (const std::exception&) {
      LogConnectionFailure(connection, "PumpSockets read error with client");
    }
    if (failed) {
      // Whoever else shares the record (the in-use list) finds its socket closed. The close ends
      // the socket's registration in the wait set, which need not drop it again.
      sets_.Forget(connection.Socket());
      connection.Request()->Connection().Close();
    }
    if (!keep) {
      // A dispatched or answered record lives on with its users; a timed-out one closes its
      // socket as it goes. Only a request in use keeps its place.
      if (inUse_.size() == listed) {
        ReleasePlace(connection.Request()->Connection());
      }
      reading_[i].reset();
    } else if (active) {
      active_.push_back(std::move(reading_[i]));
    } else {
      if (kept != i) {
        reading_[kept] = std::move(reading_[i]);
      }
      ++kept;
    }
  }
}

void HTTPServer::CloseUpReading(std::size_t kept) noexcept {
  // Past `kept` the places are empty, but for those a failure left unread, which keep their order.
  reading_.erase(
      std::remove(reading_.begin() + static_cast<std::ptrdiff_t>(kept), reading_.end(), nullptr),
      reading_.end());
  // The list held them all before the pass, so its storage takes them back without growing.
  std::move(active_.begin(), active_.end(), std::back_inserter(reading_));
  active_.clear();
}

void HTTPServer::ReadConnection(ReadingHTTPConnection& connection, bool readable,
                                std::int64_t now) {
  try {
    if (connection.HasCarriedData()) {
      connection.ConsumeCarriedData();
    }
    if (readable) {
      connection.ReadSocket();
    }
    if (connection.IsHeadComplete()) {
      NoteCompleteHead(connection.Request()->Connection());
    }
    if (connection.IsAwaitingAdmission()) {
      AdmitRequest(connection, now);
      if (readable) {
        // The body that came behind the head on the socket.
        connection.ReadSocket();
      }
    }
    if (connection.IsReady()) {
      const SharingPtr<HTTPRequestParameters> request = connection.Request();
      DispatchRequest(request);
    }
  } catch (const HTTPRequestError& error) {
    senders_.Send(connection.Request(), MakeErrorPageResponse(error.Status()), true);
  } catch (const HTTPHeaderSizeLimitReached&) {
    senders_.Send(connection.Request(), MakeErrorPageResponse(kHeadTooLargeStatus), true);
  }
}

void HTTPServer::AdmitRequest(ReadingHTTPConnection& connection, std::int64_t now) {
  const SharingPtr<HTTPRequestParameters>& request = connection.Request();
  OnRequest();
  if (FilterRequest(request) == 0) {
    connection.LetGo();
    return;
  }
  if (request->Headers().ContentLength() != 0) {
    const std::optional<UText<UTF8>> path = RequestTargetPath(request->URL());
    const ServerPlugIn* const plugIn = path ? registry_.FindPlugIn(*path) : nullptr;
    const bool tooLarge = plugIn != nullptr ? plugIn->IsBodyTooLarge(*request)
                                            : ServerPlugIn::IsBodyOverServerLimit(*request);
    if (tooLarge) {
      connection.LetGo();
      if (path) {
        LogRequest(*request);
      }
      senders_.Send(
          request,
          plugIn != nullptr ? plugIn->BodyTooLargeAnswer() : ServerPlugIn::MakeBodyTooLargeAnswer(),
          true);
      return;
    }
  }
  connection.AdmitBody(now);
}

void HTTPServer::LogRequest(const HTTPRequestParameters& request) {
  const IPAddress& peer = request.Connection().PeerAddress();
  requestLog_.Write(configuration_.HttpLogDirectoryPath, configuration_.HttpLogExpirationDays,
                    request.Method(), request.URL(), peer);
  if (IsLogEnabled(kDebugChannel)) {
    LogMessage(kDebugChannel) << MaskedRequestURL(request.URL()) << " - "
                              << IPAddress::Format(peer).Text();
  }
}

void HTTPServer::DispatchRequest(const SharingPtr<HTTPRequestParameters>& request) {
  const std::optional<UText<UTF8>> path = RequestTargetPath(request->URL());
  if (!path) {
    senders_.Send(request, MakeErrorPageResponse(404));
    return;
  }
  LogRequest(*request);
  inUse_.push_back(request);
  request->SetServerEvents(&stopEvent_, &wake_, &leastRateCuts_);
  ServerPlugIn* const plugIn = registry_.FindPlugIn(*path);
  if (!Authorize(request->Connection(), plugIn)) {
    senders_.Send(request, MakeErrorPageResponse(403));
    return;
  }
  if (plugIn != nullptr && request->Method() == kHeadMethod && !plugIn->AnswersHEAD()) {
    senders_.Send(request, MakeErrorPageResponse(501));
  } else if (plugIn != nullptr) {
    plugIn->HandleConnection(request, senders_, stopped_, configuration_, threads_);
  } else {
    ServeStaticFile(request);
  }
}

void HTTPServer::ServeStaticFile(const SharingPtr<HTTPRequestParameters>& request) {
  if (!configuration_.ServeStaticFiles) {
    senders_.Send(request, MakeErrorPageResponse(501));
  } else if (request->Method().View() == "GET" || request->Method() == kHeadMethod) {
    senders_.ServeFile(request, *RequestTargetPath(request->URL()), "utf-8");
  } else {
    senders_.Send(request, MakeErrorPageResponse(405));
  }
}

void HTTPServer::LogConnectionFailure(const ReadingHTTPConnection& connection, const char* reason) {
  if (IsLogEnabled(kDebugChannel)) {
    LogConnectionFailure(connection, reason, DescribeCurrentException().Text());
  }
}

void HTTPServer::LogConnectionFailure(const ReadingHTTPConnection& connection, const char* reason,
                                      UText<UTF8> text) {
  LogMessage(kDebugChannel)
      << reason << " -- "
      << IPAddress::Format(connection.Request()->Connection().PeerAddress()).Text() << ": " << text;
}
