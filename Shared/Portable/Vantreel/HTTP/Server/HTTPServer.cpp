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
#include "Shared/Portable/Vantreel/HTTP/Server/ServedFileCache.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ServerTLSContext.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/TLSContexts.h"
#include "Shared/Portable/Vantreel/Platform/Errors.h"
#include "Shared/Portable/Vantreel/Platform/HeapThresholds.h"
#include "Shared/Portable/Vantreel/Platform/MachineAddresses.h"
#include "Shared/Portable/Vantreel/Platform/OpenFileLimits.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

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

[[noreturn]] void RaisePlaceTakenBack() { throw PlaceTakenBack(); }

void LogAcceptFailure(UText<UTF8> channel) {
  if (IsLogEnabled(channel)) {
    LogMessage(channel) << "PumpSockets accept error: " << DescribeCurrentException();
  }
}

}  // namespace

HTTPServer::HTTPServer(const HTTPServerConfiguration& configuration, const PlugInRegistry& registry,
                       Event& stopEvent, ListeningSocketList* sockets,
                       std::optional<AutoSSL_CTX> tlsContext,
                       ThisMachine::AddressList machineAddresses)
    : configuration_(configuration),
      registry_(registry),
      stopEvent_(stopEvent),
      memory_(configuration.HeadMemoryBudget),
      readRoom_(new char[kReadRoomBytes]),
      senders_(configuration),
      sockets_(sockets != nullptr ? sockets : &ownSockets_),
      thisMachine_(machineAddresses != nullptr ? machineAddresses : &MachineAddresses) {
  RaiseOpenFileLimit(2 * static_cast<std::uint64_t>(configuration.MaxConnections) +
                     ServedFileCache::kMostFiles + 2 * kMostWaitingNewcomers +
                     LingeringCloses::kMostConnections + kSpareDescriptors);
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
      const bool room = HasRoom();
      if (!room) {
        NoteFullTable();
      }
      passNow_ = CurrentClock().MonotonicMicroseconds();
      if (room || CanWait() || HasPlaceForStranger(0)) {
        for (const std::unique_ptr<ListeningSocket>& listening : *sockets_) {
          sets_.AddRead(listening->Socket());
        }
      }
      for (const std::unique_ptr<ReadingHTTPConnection>& connection : reading_) {
        sets_.AddRead(connection->Socket());
      }
      for (const Waiting& newcomer : waiting_) {
        if (IsWatched(newcomer)) {
          sets_.AddRead(newcomer.connection.Socket());
        }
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

HTTPServer::ReadingList::iterator HTTPServer::FindIdle() {
  // In the order of their silence: the first idle one has been silent longest. Those accepted in
  // this pass are not read yet, and idle as far as anyone knows, since now.
  return std::find_if(reading_.begin(), reading_.end(),
                      [](const auto& connection) { return connection->IsIdle(); });
}

HTTPServer::ReadingList::iterator HTTPServer::GivingWay(std::size_t accepted, bool sent,
                                                        bool& later) {
  const ReadingList::iterator idle = FindIdle();
  if (idle != reading_.end() && passNow_ - (*idle)->SilentSince() >= kIdleAfter) {
    return idle;
  }
  bool headUnderWay = false;
  if (sent) {
    const ReadingList::iterator stalled = FindStalled(accepted, headUnderWay);
    if (stalled != reading_.end()) {
      return stalled;
    }
  }
  // Not silent, or under way, for long enough yet; it soon will be.
  later = idle != reading_.end() || headUnderWay;
  return reading_.end();
}

std::int64_t HTTPServer::IdleGivesWayAt() {
  const ReadingList::iterator idle = FindIdle();
  return idle == reading_.end() ? Clock::kNoDeadline : (*idle)->SilentSince() + kIdleAfter;
}

std::optional<HTTPServer::Victim> HTTPServer::FindVictimOf(const ClientAddressKey& holder,
                                                           std::size_t accepted, bool withInUse) {
  const auto older = reading_.begin() + static_cast<std::ptrdiff_t>(reading_.size() - accepted);
  const AddressNetworks::Network network = AddressNetworks::WidestOf(holder);
  auto head = reading_.end();
  auto body = reading_.end();
  bool nextPass = false;
  for (auto place = reading_.begin(); place != reading_.end(); ++place) {
    const ReadingHTTPConnection& connection = **place;
    const ClientAddressKey& address = connection.Request()->Connection().AddressKey();
    if (place < older && connection.IsIdle() && !connection.HasCarriedData() &&
        AddressNetworks::WidestOf(address) == network) {
      // An idle connection of the holder's network gives way only once its grace is over
      // (FindPlace takes it then), and before that network's work: the newcomer waits for it.
      return Victim{};
    }
    if (!(address == holder)) {
      continue;
    }
    if (place >= older || connection.HasCarriedData()) {
      nextPass = true;
    } else if (connection.IsReadingHead()) {
      if (head == reading_.end() || connection.SilentSince() < (*head)->SilentSince()) {
        head = place;
      }
    } else if (connection.IsReadingBody() &&
               (body == reading_.end() ||
                connection.BodyBytesArrived() < (*body)->BodyBytesArrived())) {
      body = place;
    }
  }
  for (const auto place : {head, body}) {
    if (place != reading_.end()) {
      return Victim{Victim::Kind::kReading, place};
    }
  }
  if (nextPass) {
    // Each of them goes before any request in use.
    return Victim{};
  }
  if (withInUse) {
    // The request that began last has done least. Only the pump writes a connection's address
    // key and place, so another thread's use of the record leaves them to be read here.
    for (std::size_t i = inUse_.size(); i-- > 0;) {
      const AcceptedSocket& socket = inUse_[i]->Connection();
      if (socket.AddressKey() == holder && !places_.IsTakenBack(socket)) {
        return Victim{Victim::Kind::kInUse, reading_.end(), i};
      }
    }
  }
  return std::nullopt;
}

std::optional<HTTPServer::Victim> HTTPServer::FindPlaceFor(const ClientAddressKey& newcomer,
                                                           std::size_t accepted, bool withInUse) {
  std::optional<Victim> victim;
  places_.VisitHoldersAbove(newcomer, [&](const ClientAddressKey& holder) {
    victim = FindVictimOf(holder, accepted, withInUse);
    return victim.has_value();
  });
  return victim;
}

std::optional<HTTPServer::Victim> HTTPServer::FindPlace(const ClientAddressKey& newcomer,
                                                        std::size_t accepted, bool sent,
                                                        bool withInUse) {
  bool later = false;
  const ReadingList::iterator place = GivingWay(accepted, sent, later);
  if (place != reading_.end()) {
    return Victim{Victim::Kind::kReading, place};
  }
  if (sent) {
    if (std::optional<Victim> victim = FindPlaceFor(newcomer, accepted, withInUse)) {
      return victim;
    }
  }
  if (later) {
    // The newcomer waits for it.
    return Victim{};
  }
  return std::nullopt;
}

HTTPServer::ReadingList::iterator HTTPServer::FindStalled(std::size_t accepted,
                                                          bool& headUnderWay) {
  // Those accepted in this pass, or whose carried bytes wait, are not read yet.
  const auto older = reading_.begin() + static_cast<std::ptrdiff_t>(reading_.size() - accepted);
  auto stalled = reading_.end();
  std::int64_t longest = passNow_;
  for (auto place = reading_.begin(); place != older; ++place) {
    const ReadingHTTPConnection& connection = **place;
    if (connection.HasCarriedData()) {
      continue;
    }
    headUnderWay = headUnderWay || connection.IsReadingHead();
    // Whichever gave way first has made the least progress for longest.
    const std::int64_t givesWay = connection.GivesWayAt();
    if (givesWay <= longest && (stalled == reading_.end() || givesWay < longest)) {
      stalled = place;
      longest = givesWay;
    }
  }
  return stalled;
}

std::int64_t HTTPServer::NextStall(std::int64_t after) const noexcept {
  std::int64_t next = Clock::kNoDeadline;
  for (const std::unique_ptr<ReadingHTTPConnection>& connection : reading_) {
    const std::int64_t givesWay = connection->GivesWayAt();
    if (givesWay > after) {
      next = std::min(next, givesWay);
    }
  }
  return next;
}

bool HTTPServer::HasPlaceForStranger(std::size_t accepted) {
  // No peer connects from 0.0.0.0: its networks hold no place.
  const bool mayWait = CanWait();
  const std::optional<Victim> place = FindPlace(ClientAddressKey(), accepted, true, mayWait);
  // While the most newcomers wait with their requests, only a place given at once is worth an
  // accept: the others wait in the listen queue.
  return place.has_value() && (mayWait || place->kind == Victim::Kind::kReading);
}

bool HTTPServer::IsWatched(const Waiting& newcomer) noexcept {
  return !newcomer.promised && newcomer.arrival == AcceptedSocket::Arrival::kNothing;
}

bool HTTPServer::HasSentItsRequest(const Waiting& newcomer) noexcept {
  return newcomer.arrival == AcceptedSocket::Arrival::kRequest ||
         newcomer.arrival == AcceptedSocket::Arrival::kHeadBeforeBody;
}

HTTPServer::Standing HTTPServer::StandingOf(const Waiting& newcomer) noexcept {
  switch (newcomer.arrival) {
    case AcceptedSocket::Arrival::kRequest:
      return Standing::kServable;
    case AcceptedSocket::Arrival::kHeadBeforeBody:
      return Standing::kBodyToCome;
    case AcceptedSocket::Arrival::kNothing:
      return Standing::kSilent;
    default:
      return Standing::kUnderWay;
  }
}

HTTPServer::Turn HTTPServer::TurnOf(const Waiting& newcomer, std::uint64_t held) noexcept {
  return Turn{StandingOf(newcomer), held};
}

std::vector<std::uint64_t> HTTPServer::WaitingHeld(const Waiting* newcomer) const {
  std::vector<AddressNetworks::Network> networks;
  networks.reserve(waiting_.size() + 1);
  for (const Waiting& waiting : waiting_) {
    networks.push_back(AddressNetworks::WidestOf(waiting.connection.AddressKey()));
  }
  if (newcomer != nullptr) {
    networks.push_back(AddressNetworks::WidestOf(newcomer->connection.AddressKey()));
  }
  std::vector<std::uint64_t> held;
  held.reserve(networks.size());
  for (const AddressNetworks::Network& network : networks) {
    std::uint64_t count = places_.Ledger().HeldIn(network);
    for (std::size_t j = 0; j < networks.size(); ++j) {
      count += networks[j] == network && (j == waiting_.size() || waiting_[j].connection.IsOpen())
                   ? 1
                   : 0;
    }
    held.push_back(count);
  }
  return held;
}

bool HTTPServer::MayLoseItsWait(const Waiting& newcomer) noexcept {
  return newcomer.counted && !newcomer.promised && newcomer.connection.IsOpen() &&
         StandingOf(newcomer) != Standing::kServable;
}

std::size_t HTTPServer::CountedWaiting() const noexcept {
  return static_cast<std::size_t>(
      std::count_if(waiting_.begin(), waiting_.end(), [](const Waiting& newcomer) {
        return newcomer.counted && newcomer.connection.IsOpen();
      }));
}

bool HTTPServer::CanWait() const noexcept {
  return CountedWaiting() < kMostWaitingNewcomers ||
         std::any_of(waiting_.begin(), waiting_.end(), &MayLoseItsWait);
}

bool HTTPServer::MakeWaitingRoom(const Waiting& newcomer) {
  if (CountedWaiting() < kMostWaitingNewcomers) {
    return true;
  }
  // The last in the turns goes, the one that waits longest of equals, its network counted with
  // the newcomer as if it waited too.
  const std::vector<std::uint64_t> held = WaitingHeld(&newcomer);
  std::size_t last = waiting_.size();
  for (std::size_t i = 0; i < waiting_.size(); ++i) {
    if (MayLoseItsWait(waiting_[i]) &&
        (last == waiting_.size() ||
         TurnOf(waiting_[last], held[last]) < TurnOf(waiting_[i], held[i]))) {
      last = i;
    }
  }
  const bool keepsItsWait = newcomer.promised || StandingOf(newcomer) == Standing::kServable;
  if (last == waiting_.size() ||
      (!keepsItsWait && TurnOf(waiting_[last], held[last]) < TurnOf(newcomer, held.back()))) {
    return false;
  }
  LogRefusal(waiting_[last].connection, WhyLost(waiting_[last]));
  // Closed as it goes; the list drops it once its caller is done with the list's order.
  waiting_[last].connection = AcceptedSocket();
  return true;
}

void HTTPServer::MakeGraceRoom() {
  std::size_t inGrace = 0;
  auto first = waiting_.end();
  for (auto newcomer = waiting_.begin(); newcomer != waiting_.end(); ++newcomer) {
    if (!newcomer->counted && newcomer->connection.IsOpen()) {
      ++inGrace;
      first = first == waiting_.end() ? newcomer : first;
    }
  }
  if (inGrace >= kMostWaitingNewcomers) {
    // The one that had most of its grace.
    LogRefusal(first->connection, WhyLost(*first));
    first->connection = AcceptedSocket();
  }
}

void HTTPServer::SettleGraces() {
  // In the order they came: each whose first bytes came, or whose grace is over, takes its place
  // among those counted as a newcomer would, or goes.
  for (Waiting& newcomer : waiting_) {
    if (newcomer.counted || !newcomer.connection.IsOpen() ||
        (newcomer.arrival == AcceptedSocket::Arrival::kNothing &&
         passNow_ - newcomer.since < kFirstBytesGrace)) {
      continue;
    }
    if (newcomer.arrival == AcceptedSocket::Arrival::kEnded || MakeWaitingRoom(newcomer)) {
      newcomer.counted = true;
    } else {
      LogRefusal(newcomer.connection, WhyLost(newcomer));
      newcomer.connection = AcceptedSocket();
    }
  }
  std::erase_if(waiting_, [](const Waiting& newcomer) { return !newcomer.connection.IsOpen(); });
}

UText<UTF8> HTTPServer::WhyLost(const Waiting& newcomer) noexcept {
  return StandingOf(newcomer) == Standing::kBodyToCome
             ? "its head came without its body while the most newcomers wait for a place"
             : "it sent no request while the most newcomers wait for a place";
}

bool HTTPServer::IsContended(const ClientAddressKey& address) const {
  return places_.Total() > places_.HeldBy(address) ||
         std::any_of(waiting_.begin(), waiting_.end(), [&](const Waiting& newcomer) {
           return !(newcomer.connection.AddressKey() == address);
         });
}

void HTTPServer::GiveReading(ReadingList::iterator place, const ClientAddressKey& newcomer) {
  ReadingHTTPConnection& connection = **place;
  AcceptedSocket& socket = connection.Request()->Connection();
  const bool body = connection.IsReadingBody();
  const bool head = connection.IsReadingHead();
  const bool stalled = connection.GivesWayAt() <= passNow_;
  placeLog_.NoteTaken(socket.AddressKey(),
                      body   ? (stalled ? "a body below its least rate, answered 503"
                                        : "a body under way, answered 503")
                      : head ? (stalled ? "a head under way past its grace, answered 503"
                                        : "a head under way, answered 503")
                             : "an idle connection",
                      newcomer);
  // The place and the memory go back as the connection leaves the table, below.
  if (body || head) {
    // The answer goes out through the senders, and the connection closes lingering after it.
    senders_.Send(connection.Request(), MakeServerTooBusyResponse(), true);
    connection.LetGo();
  } else {
    connection.Close();
    // The record closes its socket as it goes, which ends its registration in the wait set.
    sets_.Forget(connection.Socket());
  }
  reading_.erase(place);
}

void HTTPServer::TakeBackInUse(std::size_t index, const ClientAddressKey& newcomer) {
  HTTPRequestParameters& request = *inUse_[index];
  const AcceptedSocket& socket = request.Connection();
  placeLog_.NoteTaken(socket.AddressKey(), "a request in use, ended", newcomer);
  places_.TakeBack(socket);
  ++leaving_;
  request.HoldEnd().End(&RaisePlaceTakenBack);
  // A request the pump answers ends at once; a plug-in's at its next read of the body.
  senders_.EndAnswer(request);
}

HTTPServer::Admission HTTPServer::AdmitConnection(const ClientAddressKey& address,
                                                  std::size_t accepted, bool sent, bool mayWait) {
  if (HasRoom()) {
    return Admission::kAdmitted;
  }
  if (const std::optional<Victim> victim = FindPlace(address, accepted, sent, mayWait)) {
    switch (victim->kind) {
      case Victim::Kind::kReading:
        GiveReading(victim->reading, address);
        return Admission::kAdmitted;
      case Victim::Kind::kInUse:
        if (leaving_ <= promised_) {
          TakeBackInUse(victim->inUse, address);
        }
        ++promised_;
        return Admission::kPromised;
      case Victim::Kind::kLater:
        return mayWait ? Admission::kWaits : Admission::kRefused;
    }
  }
  if (places_.HeldBy(address) >= AddressPlaceLimit() && IsContended(address)) {
    return Admission::kRefused;
  }
  return mayWait ? Admission::kWaits : Admission::kRefused;
}

void HTTPServer::NoteFullTable() {
  placeLog_.NoteFull(configuration_.MaxConnections, places_.Ledger());
}

void HTTPServer::LogRefusal(const AcceptedSocket& connection, UText<UTF8> why) {
  placeLog_.NoteRefused(connection.AddressKey(), why);
  if (IsLogEnabled(kDebugChannel)) {
    LogMessage(kDebugChannel) << "Refusing HTTP connection on "
                              << IPAddress::Format(connection.PeerAddress()).Text();
  }
}

void HTTPServer::AdmitWaitingNewcomers(std::size_t& accepted) {
  // What the silent ones brought meanwhile, and what those whose request was under way added since
  // they were last looked at: a request sent has them judged again, an end closes them.
  bool arrived = false;
  const bool lookAgain = passNow_ >= nextLook_;
  for (Waiting& newcomer : waiting_) {
    const bool look = IsWatched(newcomer) ? sets_.IsReadable(newcomer.connection.Socket())
                                          : lookAgain && !newcomer.promised &&
                                                newcomer.arrival == AcceptedSocket::Arrival::kPart;
    if (look) {
      const AcceptedSocket::Arrival before = newcomer.arrival;
      newcomer.arrival = newcomer.connection.PeekArrival(ReadRoom());
      arrived = arrived || newcomer.arrival != before;
    }
  }
  if (lookAgain) {
    nextLook_ = passNow_ + kLookAgainAfter;
  }
  SettleGraces();
  bool later = false;
  if (!places_.TakeChanged() && !arrived &&
      (waiting_.empty() ||
       GivingWay(0, std::any_of(waiting_.begin(), waiting_.end(), &HasSentItsRequest), later) ==
           reading_.end())) {
    return;
  }
  // The promised ones first: a place frees for each, or an idle connection gave way meanwhile (a
  // place is already taken back for it: it takes nobody's work a second time).
  for (Waiting& newcomer : waiting_) {
    if (!newcomer.promised) {
      continue;
    }
    if (!HasRoom()) {
      // Only an idle connection past its grace: it takes nobody's work a second time.
      const ReadingList::iterator idle = GivingWay(0, false, later);
      if (idle == reading_.end()) {
        continue;
      }
      GiveReading(idle, newcomer.connection.AddressKey());
    }
    newcomer.promised = false;
    --promised_;
    EnterTable(std::move(newcomer.connection));
    ++accepted;
  }
  // Then the others in their turns: those whose request can be served, then those whose head
  // awaits its body, then those that sent part of one, then the silent; within each, the network
  // that holds least in the table and among those that wait first (max-min), then in the order
  // they came.
  const std::vector<std::uint64_t> held = WaitingHeld();
  std::vector<std::size_t> turns;
  turns.reserve(waiting_.size());
  for (std::size_t i = 0; i < waiting_.size(); ++i) {
    const Waiting& newcomer = waiting_[i];
    if (!newcomer.promised && newcomer.connection.IsOpen() &&
        newcomer.arrival != AcceptedSocket::Arrival::kEnded) {
      turns.push_back(i);
    }
  }
  std::stable_sort(turns.begin(), turns.end(), [&](std::size_t a, std::size_t b) {
    return TurnOf(waiting_[a], held[a]) < TurnOf(waiting_[b], held[b]);
  });
  for (const std::size_t i : turns) {
    Waiting& newcomer = waiting_[i];
    const Admission admission = AdmitConnection(newcomer.connection.AddressKey(), accepted,
                                                HasSentItsRequest(newcomer), true);
    if (admission == Admission::kAdmitted) {
      EnterTable(std::move(newcomer.connection));
      ++accepted;
    } else if (admission == Admission::kRefused) {
      LogRefusal(newcomer.connection, "its address holds its share of the full table");
      newcomer.connection = AcceptedSocket();
    } else {
      newcomer.promised = admission == Admission::kPromised;
    }
  }
  // Those that entered the table, were refused or whose client went away: closed as they go.
  std::erase_if(waiting_, [](const Waiting& newcomer) {
    return !newcomer.connection.IsOpen() || newcomer.arrival == AcceptedSocket::Arrival::kEnded;
  });
}

void HTTPServer::EnterTable(AcceptedSocket connection) {
  // The read time-out starts as the newcomer enters, never before the client connected.
  auto entered = std::make_unique<ReadingHTTPConnection>(
      std::move(connection), configuration_, CurrentClock().MonotonicMicroseconds(),
      ConstByteRange(), 0, ReadingHTTPConnection::Ledgers{&places_, &memory_});
  // Taken once the connection holds it, which gives it back however it leaves.
  places_.Take(entered->Request()->Connection());
  reading_.push_back(std::move(entered));
}

void HTTPServer::EndRequestsWithoutMemory() {
  for (auto place = reading_.begin(); place != reading_.end();) {
    ReadingHTTPConnection& connection = **place;
    if (!memory_.IsTakenBack(connection)) {
      ++place;
      continue;
    }
    placeLog_.NoteMemoryTaken(connection.Request()->Connection().AddressKey(),
                              connection.HeldBytes(), memory_.Budget());
    // The answer goes out through the senders, and the connection closes lingering after it; its
    // place and memory go back as it leaves the table.
    senders_.Send(connection.Request(), MakeServerTooBusyResponse(), true);
    connection.LetGo();
    place = reading_.erase(place);
  }
  for (const SharingPtr<HTTPRequestParameters>& request : inUse_) {
    if (request->MemoryHold() == 0 || !memory_.IsTakenBack(*request)) {
      continue;
    }
    // A plug-in's request ends by its record's end signal, an answer of the pump here (which closes
    // its connection). Only the pump writes the record's hold and address key, so another thread's
    // use of the record leaves them to be read here.
    placeLog_.NoteMemoryTaken(request->Connection().AddressKey(),
                              ReadingHTTPConnection::RecordBytes(*request), memory_.Budget());
    senders_.EndAnswer(*request);
    memory_.Release(*request);
  }
}

std::int64_t HTTPServer::PassDeadline() {
  const std::int64_t now = CurrentClock().MonotonicMicroseconds();
  if (again_ || (places_.IsChanged() && !waiting_.empty())) {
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
  if (!waiting_.empty()) {
    // An idle connection gives way once silent for long enough.
    deadline = std::min(deadline, IdleGivesWayAt());
    if (std::any_of(waiting_.begin(), waiting_.end(), [](const Waiting& newcomer) {
          return !newcomer.promised && newcomer.arrival == AcceptedSocket::Arrival::kPart;
        })) {
      // A request under way is looked at again until it is whole.
      deadline = std::min(deadline, nextLook_);
    }
    for (const Waiting& newcomer : waiting_) {
      if (!newcomer.counted) {
        // Once its grace is over it takes its place among those counted, or goes.
        deadline = std::min(deadline, newcomer.since + kFirstBytesGrace);
      }
    }
  }
  deadline = std::min(deadline, memory_.HeapReturnAt());
  if (!waiting_.empty() || !HasRoom()) {
    // So does a request under way that makes too little progress, for the newcomers that wait
    // here or in the listen queue: at once when it gave way since the last pass judged them.
    deadline = std::min(deadline, NextStall(judged_));
  }
  return deadline;
}

void HTTPServer::Select(std::int64_t deadline) { sets_.SelectUntil(deadline); }

void HTTPServer::ServiceSockets(std::int64_t now) {
  passNow_ = now;
  judged_ = now;
  OnPump();
  // Reaped before the take-back: a thread that ended holds a share of its request until then.
  threads_.ReapFinished();
  TakeBackFinishedRequests(now);
  // Accepted where the room is known, and read in this same pass: a client's request most often
  // arrives with its connection, and a wait for it would cost a pass.
  const std::size_t accepted = AcceptConnections();
  ServiceReadingConnections(now, accepted);
  if (memory_.TakeTakenBackNote()) {
    EndRequestsWithoutMemory();
  }
  // New answers are offered to their sockets at once, without a wait for writability, and before
  // the answers under way take their turns: a request that came during the last pass waits for no
  // stream's turn of this one.
  senders_.WriteNewSenders(now);
  senders_.ServiceWritable(sets_, now);
  again_ = TakeBackFinishedRequests(now);
  memory_.ReturnHeapAfterBurst(now);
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
      if (!HasRoom() && !CanWait() && !HasPlaceForStranger(accepted)) {
        break;
      }
      try {
        AcceptedSocket connection = listening->Accept(tlsContext_.Get());
        if (!connection.IsOpen()) {
          // Nobody waits any more.
          break;
        }
        connection.SetAddressKey(thisMachine_.KeyOf(connection.PeerAddress()));
        // Its number may have been a socket the wait set watched, closed since.
        sets_.Forget(connection.Socket());
        // Looked at only where it counts: a full table judges what a newcomer has sent.
        const AcceptedSocket::Arrival arrival =
            HasRoom() ? AcceptedSocket::Arrival::kNothing : connection.PeekArrival(ReadRoom());
        if (arrival == AcceptedSocket::Arrival::kEnded) {
          // Gone before it sent anything: closed as it goes.
          continue;
        }
        const bool mayWait = CanWait();
        Waiting newcomer{std::move(connection), false, arrival, passNow_};
        const Admission admission = AdmitConnection(newcomer.connection.AddressKey(), accepted,
                                                    HasSentItsRequest(newcomer), mayWait);
        if (admission == Admission::kAdmitted) {
          EnterTable(std::move(newcomer.connection));
          ++accepted;
        } else if (admission != Admission::kRefused) {
          newcomer.promised = admission == Admission::kPromised;
          if (IsWatched(newcomer)) {
            // It sent nothing yet: it waits its grace beside those counted.
            MakeGraceRoom();
            waiting_.push_back(std::move(newcomer));
          } else if (MakeWaitingRoom(newcomer)) {
            newcomer.counted = true;
            waiting_.push_back(std::move(newcomer));
          } else {
            // The last in the turns: closed as it goes (the place promised it goes to another).
            promised_ -= newcomer.promised ? 1 : 0;
            LogRefusal(newcomer.connection, WhyLost(newcomer));
          }
          std::erase_if(waiting_,
                        [](const Waiting& waiting) { return !waiting.connection.IsOpen(); });
        } else {
          // Closed as it goes.
          LogRefusal(newcomer.connection, mayWait ? "its address holds its share of the full table"
                                                  : "the most newcomers already wait for a place");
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
    AcceptedSocket& connection = request->Connection();
    if (places_.IsTakenBack(connection)) {
      // Its place went to a newcomer: the connection is not kept.
      --leaving_;
      connection.Close();
    }
    if (connection.IsOpen()) {
      // The carried bytes are copied into the new record before the old one goes.
      const ConstByteRange body = request->Body();
      carried = carried || !body.IsEmpty();
      reading_.push_back(std::make_unique<ReadingHTTPConnection>(
          request->TakeConnection(), configuration_, now, body, request->UnreadBodyBytes(),
          ReadingHTTPConnection::Ledgers{&places_, &memory_}));
    } else {
      // A request thread that answered before it read the body left its socket to linger on.
      senders_.Linger(connection.TakeLingeringSocket(), connection.AddressKey(), now);
      places_.Release(connection);
    }
    memory_.Release(*request);
    request.Reset();
    // What may go for a newcomer changed.
    places_.MarkChanged();
  }
  inUse_.resize(kept);
  return carried;
}

void HTTPServer::ServiceReadingConnections(std::int64_t now, std::size_t accepted) {
  // Connections that brought bytes in this pass (and the new ones) go to the back, behind the
  // idle ones, in their order (those that wait for their turn first); the idle ones close up in
  // theirs.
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
    // Its reads were cut short before it had its turn.
    bool waitsTurn = false;
    bool keep = false;
    bool failed = true;
    // A dispatch lists the request in use, also when it fails afterwards.
    const std::size_t listed = inUse_.size();
    try {
      // A request whose memory was taken back reads nothing more: it ends after the pass.
      const bool readable = (i >= firstAccepted || sets_.IsReadable(connection.Socket())) &&
                            !memory_.IsTakenBack(connection);
      if (connection.HasCarriedData() || readable) {
        active = true;
        connection.NoteActive(now);
        const bool wasIdle = connection.IsIdle();
        waitsTurn = ReadConnection(connection, readable, now);
        // A request began: the connection no longer gives way to the newcomers that wait for it.
        if (wasIdle && !connection.IsIdle()) {
          places_.MarkChanged();
        }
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
        // What an unfinished request holds is counted after each pass that read it, the first
        // among them (a request that went into use was counted as it did).
        if (keep && (connection.IsReadingHead() || connection.IsReadingBody())) {
          memory_.Charge(connection);
        }
        if (connection.IsHeadLate()) {
          placeLog_.NoteHeadLate(connection.Request()->Connection().AddressKey(),
                                  configuration_.ReadTimeOut);
        }
        if (connection.FellBehind()) {
          const LeastRateWindow& rate = connection.BodyRate();
          leastRateCuts_.NoteBodyCut(connection.Request()->Connection().PeerAddress(), rate,
                                     rate.MovedSince(connection.BodyBytesArrived()));
        }
        if (connection.FellBehind() || connection.IsHeadLate()) {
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
      // socket as it goes. Only a request in use keeps its place (and its head's memory, which
      // went with it into use); the rest goes back as the connection leaves.
      if (inUse_.size() != listed) {
        connection.HandOn();
      }
      reading_[i].reset();
    } else if (active) {
      (waitsTurn ? turns_ : active_).push_back(std::move(reading_[i]));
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
  // The list held them all before the pass, so its storage takes them back without growing. Those
  // whose reads the pass's time cut short before their turn are read first in the next pass.
  std::move(turns_.begin(), turns_.end(), std::back_inserter(reading_));
  std::move(active_.begin(), active_.end(), std::back_inserter(reading_));
  turns_.clear();
  active_.clear();
}

bool HTTPServer::ReadConnection(ReadingHTTPConnection& connection, bool readable,
                                std::int64_t now) {
  bool waitsTurn = false;
  try {
    if (connection.HasCarriedData()) {
      connection.ConsumeCarriedData();
    }
    if (readable) {
      waitsTurn = ReadWhatCame(connection, now);
    }
    if (connection.IsAwaitingAdmission()) {
      AdmitRequest(connection, now);
      if (readable) {
        // The body that came behind the head on the socket.
        waitsTurn = ReadWhatCame(connection, now);
      }
    }
    if (connection.IsReady()) {
      DispatchRequest(connection);
    }
  } catch (const HTTPRequestError& error) {
    senders_.Send(connection.Request(), MakeErrorPageResponse(error.Status()), true);
  } catch (const HTTPHeaderSizeLimitReached&) {
    senders_.Send(connection.Request(), MakeErrorPageResponse(kHeadTooLargeStatus), true);
  }
  return waitsTurn;
}

bool HTTPServer::ReadWhatCame(ReadingHTTPConnection& connection, std::int64_t now) {
  // A request's first read takes the record's own buffer, where almost every head ends whole. Its
  // share (a head's first 64 KiB, its body's first block) is read on whatever the pass's time;
  // past it, into the server's whole buffer while the pass's reads have lasted less than
  // kMostReadTime. A connection that passed its share gets one read of the record's buffer a pass
  // whatever: so does a burst of large heads, which holds the pump no longer than that.
  bool more = connection.ReadSocket(MutableByteRange());
  bool turn = false;
  while (more) {
    const std::size_t share = connection.ShareLeft();
    if (share == 0) {
      if (CurrentClock().MonotonicMicroseconds() - now >= kMostReadTime) {
        // Cut short before it had its turn: it comes first in the next pass.
        return !turn;
      }
      turn = true;
    }
    const MutableByteRange room = ReadRoom();
    more = connection.ReadSocket(share == 0 || share >= room.Length()
                                     ? room
                                     : MutableByteRange(room.position, room.position + share));
  }
  return false;
}

void HTTPServer::AdmitRequest(ReadingHTTPConnection& connection, std::int64_t now) {
  const SharingPtr<HTTPRequestParameters>& request = connection.Request();
  OnRequest();
  if (FilterRequest(request) == 0) {
    connection.LetGo();
    return;
  }
  if (request->DeclaredBodyBytes() != 0) {
    const std::optional<UText<UTF8>> path = request->TargetPath();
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

void HTTPServer::DispatchRequest(ReadingHTTPConnection& connection) {
  const SharingPtr<HTTPRequestParameters>& request = connection.Request();
  const std::optional<UText<UTF8>> path = request->TargetPath();
  if (!path) {
    senders_.Send(request, MakeErrorPageResponse(404));
    return;
  }
  inUse_.push_back(request);
  if (!memory_.TakeForUse(connection)) {
    inUse_.pop_back();
    placeLog_.NoteMemoryTaken(request->Connection().AddressKey(),
                              ReadingHTTPConnection::RecordBytes(*request), memory_.Budget());
    senders_.Send(request, MakeServerTooBusyResponse(), true);
    return;
  }
  LogRequest(*request);
  places_.MarkChanged();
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
    senders_.ServeFile(request, *request->TargetPath(), "utf-8");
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
