#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Shared/Portable/Vantreel/Data/SharingPtr.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ConnectionPlaceLog.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ConnectionPlaces.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestLog.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestParameters.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HeadMemoryLedger.h"
#include "Shared/Portable/Vantreel/HTTP/Server/LeastRateLog.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ListeningSocket.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ResponseSenderSet.h"
#include "Shared/Portable/Vantreel/Holds/ThisMachine.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/Platform/SocketSelectSet.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/ThreadGroup.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"

class AcceptedSocket;
class ServerPlugIn;
class HTTPServerConfiguration;
class PlugInRegistry;
class ReadingHTTPConnection;

// The relay's HTTP and HTTPS service on one thread: PumpSockets accepts connections, reads their
// request heads (ReadingHTTPConnection), routes each complete request to the plug-in of the
// longest registered path prefix (PlugInRegistry), which runs it on a thread of the server's group
// within its thread limit, serves unmatched GETs as static files of the published folders, and
// writes every answer of its own (refusals, error pages, files) through the response sender set,
// so that no socket call of the pump ever blocks. A connection that its last user leaves open is
// taken back for its next request, with the bytes that followed the previous one.
// Reading: the time of a pass's reads is shared by the connections, not spent first come. Each
// connection with bytes waiting reads its share whatever the pass's time (a head's first 64 KiB
// and its body's first block, ReadingHTTPConnection::kReadShareBytes), so that a request that came
// whole, a long head among them, is read whole in the pass it came in, whatever others keep ready,
// on a new connection as on a kept one; past its share a head is read on only while the pass's
// reads have lasted less than kMostReadTime, in turns (ReadWhatCame), so that a burst of large
// heads stalls no other connection for long. Memory: what the requests hold, unfinished and in
// use, is a hold of the head-memory ledger (HeadMemoryLedger.h), within HeadMemoryBudget; a request
// whose memory was taken back ends: unfinished, it reads no more, and is answered 503 "Server too
// busy" and closed lingering after the pass; in use, its answer under way on the pump is ended and
// a plug-in's request ends at its next read of the body; one refused as it goes into use is
// answered 503 instead (said once per network, ConnectionPlaceLog.h). Each reading connection
// gives its place and its memory back once, as it leaves the reading connections
// (ReadingHTTPConnection::Ledgers), but for a request it hands into use with them.
// The rules of the connection table are said where they are kept: its limit and idle connections
// at kIdleAfter, the waits of a pass at kReapWait, the waiting newcomers at kMostWaitingNewcomers,
// what gives way at FindPlace and AdmitConnection, a request in use at TakeBackInUse; a request's
// admission and routing at AdmitRequest, the failures at PumpSockets. Ownership: borrows the
// configuration, the registry (with its plug-ins) and the stop event, which must outlive the
// server, and the caller's listening sockets when given; owns the rest. Threads: made, pumped and
// destroyed on one thread (the service thread); request threads see only their request and the
// stopped flag. Destroying the server sets the stop event (it stops the whole service) and joins
// every request thread. Subclasses (the relay's server) override the hooks; each is called on the
// pump thread.
class HTTPServer {
 public:
  // Waits: one epoll wait per pass (SocketSelectSet, which tells the kernel only what changed since
  // the last pass) on the listening sockets, the reading connections, the senders' sockets, the
  // stop event and the pump's own wake-up (an eventfd that request threads signal when they let go
  // of their request), until one is ready or the pass's deadline (a read time-out, a sender's next
  // send or write time-out; kReapWait while request threads run) comes. So a full server frees
  // its places as soon as requests end, and an idle one sleeps. Accepted sockets have TCP_NODELAY
  // (from the listening socket). A pass first accepts and reads (a new connection at once, as a
  // request most often comes with its connection) and starts the answers of what it read, and only
  // then gives each answer under way its turn (ResponseSenderSet: at most one throttle allowance or
  // ThrottledResponseSender::kTurnBytes, kLoneTurnBytes for the only one), so that a request waits
  // for at most one round of the large answers in progress, however fast their clients take them.
  // The longest wait of a pass while request threads are running (ended ones are joined then),
  // and the wait of one busy retry. Without threads a pass waits for its sockets, the wake-up or
  // its next deadline (a read time-out, a sender's next send or write time-out), nothing else.
  static constexpr std::int64_t kReapWait = 100'000;
  static constexpr std::int64_t kBusyWait = 100'000;
  // Consecutive busy errors waited out.
  static constexpr std::uint32_t kBusyRetries = 301;
  // The share of one address, a quarter of MaxConnections (at least one,
  // HoldLedger::AddressShare), applies only under contention: when the table is full and another
  // address holds a place or waits for one, a newcomer whose address holds its share and is given
  // no place by the rules above is refused. Any other newcomer that finds the table full and no
  // place waits, as it would in the listen queue: accepted but unread, holding no place, its
  // socket watched until bytes or its end arrive (one whose request is under way looked at again
  // every kLookAgainAfter until it is whole), kMostWaitingNewcomers at most counted, promised ones
  // included, and besides them as many that sent nothing yet while within their grace of
  // kFirstBytesGrace (not counted: a request may come a moment after its connection, and they
  // were looked at in between; one more closes the one that came first; once their first bytes
  // come, or their grace is over, they take their place among those counted as a newcomer would,
  // or go). They wait in turns (Turn): those whose request can be served first, then those whose
  // head came declaring a body none of which came yet (AcceptedSocket::AwaitsBody: it would hold a
  // place waiting for it), then those that sent part of a request, then those that sent nothing;
  // within each, the network that holds least in the table and among those that wait goes first
  // (max-min), then each in the order it came. A newcomer that would be counted beyond them closes
  // the one that comes last in the turns (of equals the one that waits longest) of those that may
  // lose their wait: promised nothing and its request not one that can be served; a newcomer that
  // may lose its wait and comes after all of them is closed itself. So a newcomer whose request had
  // not come when it was looked at is closed only after such newcomers of networks that hold more,
  // and never within its grace but by more than kMostWaitingNewcomers newcomers within theirs; a
  // head sent in pieces keeps its wait against a flood of silent connects; and one whose request
  // can be served takes the wait of a head that awaits its body. While the table is full the
  // listening sockets are watched whenever one more may be counted; when every one counted may
  // keep its wait, the next newcomers wait in the listen queue, accepted only for a place given at
  // once (refused when their own network may not have it). A newcomer whose client closed before
  // it sent a byte is closed at once when the table is full. A refused newcomer is closed without
  // an answer, with the "debug" line "Refusing HTTP connection on {ip}". Those that wait are judged
  // again, promised ones first, then in their turns, before the accepts of the first pass after
  // the places changed (a place taken or given back, a request begun, dispatched or handed back),
  // one of them sent its first bytes, or an idle connection came to give way, which follows at
  // once. A connection closed for a newcomer gets the line of a read time-out, and its place goes
  // back at once. The full table and the network holding most, each place taken (from which
  // network, for which) and each refused newcomer are said once per network on "critical"
  // (ConnectionPlaceLog.h).
  // The most accepted newcomers that wait outside a full table for a place (each holds a
  // descriptor).
  static constexpr std::size_t kMostWaitingNewcomers = 64;
  // How long a waiting newcomer that has sent nothing waits uncounted from its accept: its request
  // may come a moment after its connection, and it was looked at in between.
  static constexpr std::int64_t kFirstBytesGrace = 250'000;
  // Connection limit: reading connections plus requests in use below MaxConnections, tested before
  // each accept; error answers to bad heads, the 404 of a target without a path, requests taken by
  // FilterRequest and connections closing lingering (ResponseSenderSet.h) do not count. Each
  // connection in the table holds a place of the server's ledger (HoldLedger.h) under its client
  // address (ClientAddressKey: an IPv6 /64, a mapped IPv4 address as itself, counted in its wider
  // networks too; the relay's own machine, loopback or one of its own addresses, as the one host
  // ::1 of a network of its own, ThisMachine.h, for this and every other per-address rule of the
  // server and its plug-ins' threads), from its accept until it leaves the table (closed, or taken
  // by FilterRequest).
  // A request under way, from its head's first byte to its answer's last, is work; a connection
  // with nothing under way is idle (ReadingHTTPConnection::IsIdle: not a byte of a request came
  // since its accept, or since it was kept after its last answer). Idle connections go first. While
  // the table has room every newcomer enters: one address may hold every place while nobody else
  // asks for one. A newcomer that finds the table full is given, before anything else, the place of
  // the idle connection silent longest (the reading connections are kept in the order of their
  // silence: since the accept, the hand-back or the last pass that found bytes on it), whichever
  // network holds it and whoever the newcomer is, as idle connections are reused, once it has been
  // silent for kIdleAfter (those accepted in the pass that judges, not read yet, are silent since
  // their accept); it is closed with the line of a read time-out.
  static constexpr std::int64_t kIdleAfter = 500'000;
  // The server's read buffer, lent to each connection whose request passed its record's own
  // buffer: what the kernel hands over at once. Past a connection's share, a pass reads on into it
  // only while its reads have lasted less than kMostReadTime since the pass began (ReadWhatCame);
  // a connection that the pass's time cut short before it read anything past its share is read
  // before the others that brought bytes in the next pass (its turn), so that the time left goes
  // to each of them in turn.
  static constexpr std::size_t kReadRoomBytes = 64 * 1024;
  static constexpr std::int64_t kMostReadTime = 20'000;
  // How often a waiting newcomer whose request is under way is looked at again (see
  // kMostWaitingNewcomers).
  static constexpr std::int64_t kLookAgainAfter = 50'000;

  // Raises the soft open-file limit to 2 x MaxConnections + 704 (at most the hard limit; 256 of
  // them for the static files kept open, ServedFileCache, 64 for the newcomers that wait and 128
  // for the connections closing lingering, LingeringCloses) and
  // fixes the heap's thresholds for the pump (FixHeapThresholds); without `sockets` opens its own
  // (StartHTTPServer: retried every 30 s until the stop event is set); then the TLS context by the
  // configuration (CreateServerTLSContext: the configured certificate with UseSSLFlag, a new
  // self-signed "Tarvok Server" one in mixed mode, else none). Raises HTTPServerInitalizationError
  // when no listening socket is open, and what the TLS context raises (after its critical line).
  // A `tlsContext` given (also an empty one: plain HTTP only) is used instead of
  // CreateServerTLSContext, so that a caller makes it before it opens the port.
  // `machineAddresses` lists the machine's own addresses (ThisMachine.h; null: the system's).
  HTTPServer(const HTTPServerConfiguration& configuration, const PlugInRegistry& registry,
             Event& stopEvent, ListeningSocketList* sockets = nullptr,
             std::optional<AutoSSL_CTX> tlsContext = std::nullopt,
             ThisMachine::AddressList machineAddresses = nullptr);
  virtual ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Serves until the stop event is set, then sets the stopped flag and returns (the stop event
  // ends the pass's wait). Raises only as said here.
  // Failures: a connection's read failure closes that connection with a "debug" line "{reason} --
  // {client}: {text}" ("Connection closed by remote host", "OpenSSL read connection failed",
  // "OpenSSL connection failed" (also on "audit-ssl"), "PumpSockets read error with client"); a bad
  // head is answered by its error page and closed, a head over the header size limit with 431; a
  // failed accept is a line ("PumpSockets accept error: ", "debug" for a peer that went away, else
  // "critical"). SocketBusyError from a pass is waited out 100 ms at a time (the first with the
  // "debug" line "SocketBusyError encountered, retrying for up to 30 seconds."), 301 in a row at
  // most; the 302nd is logged on "critical" as "SocketBusyError persisted for 30 seconds, exiting."
  // and leaves PumpSockets, as any other failure of a pass outside one connection does.
  void PumpSockets();
  // Replaces the TLS context for connections accepted from now on (null: plain HTTP only).
  void SetTLSContext(AutoSSL_CTX context) noexcept;
  // Makes the TLS context ask every client for a certificate, accepting any (the handshake never
  // fails on it; Authorize judges it). Nothing without a context.
  void RequestClientCertificates() noexcept;

  // The port of the first listening socket, for tests that listen on port 0.
  std::uint16_t PortForTest() const;
  // Reading connections, requests in use, request threads not yet reaped.
  std::uint32_t ReadingCountForTest() const noexcept;
  std::uint32_t InUseCountForTest() const noexcept;
  // Accepted newcomers that wait outside the full table.
  std::uint32_t WaitingCountForTest() const noexcept;
  std::size_t ThreadCountForTest() const noexcept { return threads_.Count(); }
  // The bytes the requests hold by the memory ledger (unfinished and in use), and the heap's
  // returns so far.
  std::uint64_t HeadMemoryForTest() const noexcept { return memory_.Total(); }
  std::uint64_t HeapReturnsForTest() const noexcept { return memory_.HeapReturns(); }
  SSL_CTX* TLSContextForTest() const noexcept { return tlsContext_.Get(); }
  // The routes the server dispatches to.
  const PlugInRegistry& RegistryForTest() const noexcept { return registry_; }
  // Ends the pump's current wait, so that a test sees a pass begin without traffic.
  void WakeForTest() { wake_.Set(); }

 protected:
  // At the admission of every complete head.
  virtual void OnRequest() {}
  // At the start of every pass, after its wait.
  virtual void OnPump() {}
  // Whether the request on the connection may reach the plug-in (null: none matched). Base: yes.
  virtual bool Authorize(AcceptedSocket& connection, ServerPlugIn* plugIn);
  // 0 when the hook took the request (the server then leaves it alone); anything else lets
  // dispatch go on. Base: -1.
  virtual int FilterRequest(const SharingPtr<HTTPRequestParameters>& request);

  const HTTPServerConfiguration& Configuration() const noexcept { return configuration_; }
  ResponseSenderSet& Senders() noexcept { return senders_; }

 private:
  // From the connection that has sent no byte for longest to the one that sent the last.
  using ReadingList = std::vector<std::unique_ptr<ReadingHTTPConnection>>;

  // One pass after the wait: reap, take back, accept, read, write new answers, write the answers
  // under way, take back.
  void ServiceSockets(std::int64_t now);
  // What becomes of a newcomer: it enters the table, waits promised a place that frees, waits, or
  // is refused.
  enum class Admission { kAdmitted, kPromised, kWaits, kRefused };
  // An accepted newcomer outside the full table, and what it sent so far (looked at while the
  // table is full, and again when its watched socket is readable).
  struct Waiting {
    AcceptedSocket connection;
    bool promised = false;
    AcceptedSocket::Arrival arrival = AcceptedSocket::Arrival::kNothing;
    // The pass that accepted it: its grace for its first bytes (kFirstBytesGrace) runs from then.
    std::int64_t since = 0;
    // Among the kMostWaitingNewcomers counted; a newcomer that sent nothing is not, until its
    // first bytes come or its grace is over (SettleGraces).
    bool counted = false;
  };
  // How far a waiting newcomer's request came, the furthest first: it can be served; its head came
  // whole, declaring a body none of which came (it cannot be served before more comes); part of
  // it came (or bytes, then its client's end); nothing came.
  enum class Standing { kServable, kBodyToCome, kUnderWay, kSilent };
  // A waiting newcomer's place in the turns, the first first: how far its request came, then what
  // its network holds in the table and among those that wait (itself included).
  struct Turn {
    Standing standing;
    std::uint64_t held;
    friend auto operator<=>(const Turn&, const Turn&) = default;
  };
  // A connection that may go for a newcomer: a reading one, the request in use at `inUse`, or
  // one that may go later (idle, but not past its kIdleAfter yet; accepted in this pass, or its
  // pipelined request carried in it), for which the newcomer waits.
  struct Victim {
    enum class Kind { kReading, kInUse, kLater };
    Kind kind = Kind::kLater;
    ReadingList::iterator reading;
    std::size_t inUse = 0;
  };

  // Answers the count that entered the table, now the last of the reading list: those that waited
  // first, then the ones accepted now.
  std::size_t AcceptConnections();
  // When the places changed since the last judgement: judges the newcomers that wait, promised
  // ones first; the admitted ones enter the table (counted in `accepted`), the refused ones close.
  void AdmitWaitingNewcomers(std::size_t& accepted);
  // A new reading connection for the admitted newcomer, at the back of the table, with its place.
  void EnterTable(AcceptedSocket connection);
  // Answers whether a connection taken back carried bytes (to be routed at once).
  bool TakeBackFinishedRequests(std::int64_t now);
  // Reading connections plus requests in use are below MaxConnections.
  bool HasRoom() const noexcept;
  // The most connections one client address holds under contention.
  std::uint64_t AddressPlaceLimit() const noexcept;
  // So a connection that does nothing keeps no place from anyone who asks for one, and a crowd
  // behind one address gives its idle connections to its own newcomers; a network that holds most
  // of the table, however slowly its requests go (heads a byte at a time among them), gives a place
  // to each newcomer of a network that would hold less and that has sent its request; newcomers
  // that send nothing take only the places of idle connections past their kIdleAfter, each other's
  // among them; two equal holders end each other's requests only once these make too little
  // progress; with MaxConnections 1 a connection that sent nothing is closed for a newcomer, a head
  // or a body under way only then (the newcomer would hold as much). A head under way ends by its
  // own deadline
  // (ReadingHTTPConnection.h), answered 408 and said once per network (ConnectionPlaceLog.h). The
  // listening sockets are watched only while the table has room, one more newcomer may be counted
  // among those that wait (kMostWaitingNewcomers), a connection is idle, a head is under way, or a
  // newcomer of a network that holds no place would be given a request's place; otherwise new
  // clients wait in the system's listen queue after their handshake (the pump wakes when a request
  // under way comes to give way, or a newcomer's grace ends). Each request under way keeps its
  // place only at the least rate: each answer the server writes itself must be taken at it
  // (ThrottledResponseSender, LeastRateWindow.h), a body's first block must bring it
  // (ReadingHTTPConnection.h) and a plug-in's request reads at its interface's, so a client that
  // holds a place with a request pays for it in bandwidth; an answer cut off for it is said once
  // per address, a body answered 408 for it once per network (LeastRateLog.h). The judgement of a
  // newcomer of `address` by the rules of FindPlace and kMostWaitingNewcomers, the places given for
  // it when it is admitted or promised. `sent`: its client sent its request on a stream still open.
  // `mayWait`: it may wait (it already does, or the waiting have room or one that gives way). The
  // last `accepted` reading connections were accepted in this pass.
  Admission AdmitConnection(const ClientAddressKey& address, std::size_t accepted, bool sent,
                            bool mayWait);
  // Else, for a newcomer whose client has sent its request on a stream still open
  // (AcceptedSocket::PeekArrival: its head whole, or past what an honest client sends at once, or a
  // whole TLS hello), so that a newcomer that sends nothing, or a byte, never ends anyone's work,
  // requests under way give places: first the one that has
  // made the least progress for longest, whichever network holds it and whoever the newcomer is (a
  // head under way for ReadingHTTPConnection::kStallGrace, a body read that long below its least
  // rate: the first to reach its ReadingHTTPConnection::GivesWayAt), so that a table full of
  // networks holding one request each still gives a newcomer a place within that grace; then by
  // the ledger's max-min rule: the holders that would still hold strictly more than the newcomer's
  // networks once it has its place are asked in the ledger's order, the network holding most first
  // (HoldLedger::VisitHoldersAbove), and the first that has a connection that may go gives the one
  // with the least done: its head under way silent longest, its body whose first block is under
  // way with the fewest bytes arrived (a head or a body answered 503 "Server too busy" with
  // "Retry-After", MakeServerTooBusyResponse, and closed lingering), else its request in use that
  // began last. A holder that has an idle connection (within its grace: an idle connection gives
  // way only once its grace is over, and then before anyone's work), or whose only such
  // connections were accepted, or had their pipelined next request carried, in the pass that
  // judges, makes the newcomer wait for it. Only when none may go does a newcomer wait for an idle
  // connection's kIdleAfter or a head's grace, so that however fast others connect, a client whose
  // next bytes come sooner (a TLS handshake, its next request on a kept connection) keeps its place
  // against newcomers of networks holding as much.
  // The connection a full table gives a newcomer of `newcomer` by these rules: the idle one
  // silent longest once it gave way, else (only for a newcomer that `sent`) one by FindPlaceFor,
  // else kLater while an idle one has yet to give way; none when nothing may go.
  std::optional<Victim> FindPlace(const ClientAddressKey& newcomer, std::size_t accepted, bool sent,
                                  bool withInUse);
  // The idle reading connection silent longest (those accepted in this pass included); the end
  // when none is idle.
  ReadingList::iterator FindIdle();
  // The one judgement of a reading connection that gives way to a newcomer now, whoever it is:
  // the idle connection silent longest once silent for kIdleAfter by the pass's reading, else, for
  // a newcomer that `sent` its request, the request under way that made the least progress for
  // longest (FindStalled); the end when none, with `later` set when one of them soon will (an
  // idle connection, a head under way).
  ReadingList::iterator GivingWay(std::size_t accepted, bool sent, bool& later);
  // The reading connection whose request under way has made the least progress for longest (the
  // first to reach its ReadingHTTPConnection::GivesWayAt by the pass's reading), of those not
  // accepted in this pass and without carried bytes; the end when none. `headUnderWay` is set when
  // one of them reads a head (which gives way later if not now).
  ReadingList::iterator FindStalled(std::size_t accepted, bool& headUnderWay);
  // The nearest ReadingHTTPConnection::GivesWayAt after `after`; Clock::kNoDeadline when none.
  std::int64_t NextStall(std::int64_t after) const noexcept;
  // When the idle connection silent longest gives way; Clock::kNoDeadline when none is idle.
  std::int64_t IdleGivesWayAt();
  // The request the max-min rule takes for a newcomer of `newcomer`, looking at requests in use
  // only `withInUse`; none when no holder above it has one that may go.
  std::optional<Victim> FindPlaceFor(const ClientAddressKey& newcomer, std::size_t accepted,
                                     bool withInUse);
  // The connection of `holder` that goes first (the order above: idle, head, body, request in use),
  // kLater when the holder's only ones that may go do so from the next pass on; none when none
  // may go.
  std::optional<Victim> FindVictimOf(const ClientAddressKey& holder, std::size_t accepted,
                                     bool withInUse);
  // A full table would give a place to a newcomer of a network that holds none: at once, or, while
  // one more may wait, later.
  bool HasPlaceForStranger(std::size_t accepted);
  // The waiting newcomer's socket is watched for its first bytes (not promised, nothing seen yet).
  static bool IsWatched(const Waiting& newcomer) noexcept;
  // Its request line and head came whole (or passed what an honest client sends at once).
  static bool HasSentItsRequest(const Waiting& newcomer) noexcept;
  static Standing StandingOf(const Waiting& newcomer) noexcept;
  // Its place in the turns, its network holding `held`.
  static Turn TurnOf(const Waiting& newcomer, std::uint64_t held) noexcept;
  // What the network of each newcomer that waits holds (Turn::held), in the order of waiting_, and
  // last that of `newcomer` when given, counted as one that waits.
  std::vector<std::uint64_t> WaitingHeld(const Waiting* newcomer = nullptr) const;
  // The waiting newcomer may be closed for a newcomer beyond kMostWaitingNewcomers: it is counted,
  // was promised nothing and its request cannot be served yet.
  static bool MayLoseItsWait(const Waiting& newcomer) noexcept;
  // The waiting newcomers counted (those not within their grace).
  std::size_t CountedWaiting() const noexcept;
  // One more newcomer may be counted: those counted have room, or one may lose its wait.
  bool CanWait() const noexcept;
  // Makes room among those counted for `newcomer` when kMostWaitingNewcomers are: closes the one
  // that may lose its wait that comes last in the turns (the one that waits longest of equals),
  // unless the newcomer, neither promised nor with a request that can be served, comes after it:
  // then false, and the newcomer goes. The closed one stays in the list, closed, until its caller
  // drops it.
  bool MakeWaitingRoom(const Waiting& newcomer);
  // Makes room for one more newcomer within its grace when kMostWaitingNewcomers are: closes the
  // one that came first (left closed in the list, as above).
  void MakeGraceRoom();
  // Each newcomer within its grace whose first bytes came, or whose grace is over, takes its place
  // among those counted (MakeWaitingRoom) or is closed; drops the closed ones.
  void SettleGraces();
  // The reason said for a newcomer that lost its wait.
  static UText<UTF8> WhyLost(const Waiting& newcomer) noexcept;
  // Another address than `address` holds a place or waits for one.
  bool IsContended(const ClientAddressKey& address) const;
  // Closes the reading connection for a newcomer of `newcomer` (a head or a body under way is
  // answered 503 first) and gives its place back.
  void GiveReading(ReadingList::iterator place, const ClientAddressKey& newcomer);
  // A request in use gives its place through its record: an answer under way on the pump is ended
  // (ResponseSenderSet::EndAnswer, which closes the connection), and the request's end signal
  // (HTTPRequestParameters::HoldEnd) is ended with PlaceTakenBack, so that a plug-in's request
  // ends at its next read of the body, at once when it waits for it, answered 503 "Server too
  // busy" by its plug-in (FailureAnswerTable.h); its connection is closed, never kept, when the
  // request ends. Until then the place counts in the table (it holds a descriptor, perhaps a
  // thread) but for no address (its hold is taken back), and the newcomer it was taken for waits
  // promised: outside the table, unread, the first to enter when a place frees, and at once when an
  // idle connection gives way meanwhile (it takes nobody's work a second time); while such a place
  // frees with nobody promised it, a newcomer that would take a request in use is promised that
  // place instead. So a plug-in's request that reads no more of its body (it writes its answer, or
  // waits for others) gives its place when it ends: within its time-out and its client's least
  // rate.
  // Takes the place of the request in use back for a newcomer of `newcomer`.
  void TakeBackInUse(std::size_t index, const ClientAddressKey& newcomer);
  // The "critical" line of a full table, once per network holding most.
  void NoteFullTable();
  // The "debug" line of a refused newcomer, and the "critical" one once per network.
  void LogRefusal(const AcceptedSocket& connection, UText<UTF8> why);
  // Answers 503 to each reading connection whose memory was taken back, and closes it; ends the
  // answer under way of each request in use whose memory was taken back (a plug-in's request ends
  // by its end signal), and ends its hold.
  void EndRequestsWithoutMemory();
  // The server's read buffer as a room to lend.
  MutableByteRange ReadRoom() const noexcept {
    return MutableByteRange(readRoom_.get(), readRoom_.get() + kReadRoomBytes);
  }
  // When the next wait must end: now after a pass that left work (carried bytes to route, or
  // newcomers that wait while the places changed), else the nearest deadline.
  std::int64_t PassDeadline();
  // The last `accepted` connections were accepted in this pass and are read without waiting for
  // the wait set to find them readable.
  void ServiceReadingConnections(std::int64_t now, std::size_t accepted);
  // Ends a reading pass that kept its first `kept` connections in place: drops the emptied places
  // behind them and puts the pass's active connections at the back.
  void CloseUpReading(std::size_t kept) noexcept;
  // Parses carried bytes and what the socket has, admits a complete head and dispatches the
  // request once it is ready; a refused head is answered by its error page. Answers whether the
  // pass's time cut its reads short before it had its turn (ReadWhatCame).
  bool ReadConnection(ReadingHTTPConnection& connection, bool readable, std::int64_t now);
  // Reads what has come for the connection's request in the pass at `now`: its share whole, then
  // within kMostReadTime. Answers whether more waits that the pass's time left for the next pass
  // before the connection read anything past its share.
  bool ReadWhatCame(ReadingHTTPConnection& connection, std::int64_t now);
  // Admission of one complete head, before any byte of its body is read: OnRequest; FilterRequest
  // (0: taken elsewhere, not logged, not counted); a declared body longer than the request's route
  // takes (ServerPlugIn::IsBodyTooLarge of the plug-in the path leads to, else the server's body
  // size limit) answered 413 (the plug-in's BodyTooLargeAnswer, else
  // ServerPlugIn::MakeBodyTooLargeAnswer) and closed, with the request log's lines (below) when the
  // target has a path, its place given up as for the other error answers; else its body is
  // admitted, and a client that waits for it is told "100 Continue" (ReadingHTTPConnection.h).
  // Body: a request is routed once its head and the first block of its body arrived
  // (ReadingHTTPConnection.h), so a head alone or a trickled body holds a place, never a thread.
  // Routing of one admitted request: a target without a path ("*", "h:443") 404 and closed; the
  // request log line and, on "debug", "{masked URL} - {client}"; listed in use; Authorize false
  // 403; the plug-in's HandleConnection (a HEAD only when the plug-in answers HEAD, else 501), else
  // without a plug-in 501 when ServeStaticFiles is off, the file for a GET or HEAD
  // (ResponseSenderSet::ServeFile, below ServerRootPath), 405 for any other method.
  // Kept connections skip the declared body of the request before their next head, whoever answered
  // (ThrottledResponseSender, HTTPPlugInInterface).
  // Lets the complete head go (taken elsewhere, or answered 413 for its body's length) or admits
  // its body at `now`.
  void AdmitRequest(ReadingHTTPConnection& connection, std::int64_t now);
  // The request log line and, on "debug", "{masked URL} - {client}".
  void LogRequest(const HTTPRequestParameters& request);
  // Dispatches the connection's ready request, its memory counted as it goes into use
  // (HeadMemoryLedger::TakeForUse; refused: 503 "Server too busy" and closed lingering, said once
  // per network).
  void DispatchRequest(ReadingHTTPConnection& connection);
  void ServeStaticFile(const SharingPtr<HTTPRequestParameters>& request);
  // Inside a catch: the "debug" line of a failed connection.
  static void LogConnectionFailure(const ReadingHTTPConnection& connection, const char* reason);
  // The same line with the text given, when "debug" is on.
  static void LogConnectionFailure(const ReadingHTTPConnection& connection, const char* reason,
                                   UText<UTF8> text);
  // The wait of one pass until the deadline.
  void Select(std::int64_t deadline);

  const HTTPServerConfiguration& configuration_;
  const PlugInRegistry& registry_;
  Event& stopEvent_;
  // Signalled by request threads that let go of their request, and read by the pump's wait.
  Event wake_;
  // Handed on with every request record; outlives the senders and the request threads.
  LeastRateLog leastRateCuts_;
  // The last pass left work that needs no wait (carried bytes to route).
  bool again_ = false;
  std::atomic<bool> stopped_{false};
  AutoSSL_CTX tlsContext_;
  // The places of the connections in the table, and the memory their requests hold:
  // made before the reading connections, which give their holds back as they go.
  ConnectionPlaces places_;
  HeadMemoryLedger memory_;
  const std::unique_ptr<char[]> readRoom_;
  ReadingList reading_;
  // The connections that brought bytes in the pass being read, on their way to the back of
  // reading_, those the pass's time cut short before their turn apart; empty between passes (kept
  // for their storage, so that a pass allocates nothing).
  ReadingList active_;
  ReadingList turns_;
  // The newcomers that wait for a place, in the order of their accept.
  std::vector<Waiting> waiting_;
  // Of them, those promised a place that frees.
  std::size_t promised_ = 0;
  // Requests in use whose place was taken back and that have not ended yet.
  std::size_t leaving_ = 0;
  // The monotonic clock's reading that the pass under way (or the wait set being made) judges by,
  // and that the last pass judged by.
  std::int64_t passNow_ = 0;
  std::int64_t judged_ = 0;
  // When the waiting newcomers whose request is under way are looked at next.
  std::int64_t nextLook_ = 0;
  ConnectionPlaceLog placeLog_;
  ResponseSenderSet senders_;
  std::vector<SharingPtr<HTTPRequestParameters>> inUse_;
  HTTPRequestLog requestLog_;
  ListeningSocketList ownSockets_;
  ListeningSocketList* sockets_;
  // What each accepted peer counts as (AcceptedSocket::SetAddressKey).
  ThisMachine thisMachine_;
  ThreadGroup threads_;
  SocketSelectSet sets_;
};
