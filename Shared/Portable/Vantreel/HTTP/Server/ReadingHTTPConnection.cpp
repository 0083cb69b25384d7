/*
 * Reads one request from its connection into the record request_: the head, then the first block
 * of its body. Carried bytes and socket reads both pass through ParseBlock to the parser; at the
 * head's end reading stops until AdmitBody either finishes the request or turns ReadSocket over to
 * ReadBody. done_ ends all reading, whether the request is complete, the peer has ended, a step
 * raised or Close was called. Deadline tells when to look next, and CheckReadTimeout judges at
 * that look. The record's ranges point into its own buffers and must be set anew whenever that
 * storage changes.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/ReadingHTTPConnection.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Exceptions/SetOnUnwind.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ConnectionPlaces.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HeadMemoryLedger.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Platform/HeapThresholds.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Text/Units.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

ReadingHTTPConnection::ReadingHTTPConnection(AcceptedSocket connection,
                                             const HTTPServerConfiguration& configuration,
                                             std::int64_t now, ConstByteRange carried,
                                             std::uint64_t skip, Ledgers ledgers)
    : request_(new HTTPRequestParameters(std::move(connection))),
      parser_(*request_, configuration.MaxRequestLineLength),
      configuration_(configuration),
      started_(now),
      silentSince_(now),
      skip_(skip),
      ledgers_(ledgers) {
  // The bytes are copied into the record, so the caller's range need not outlive this call;
  // ConsumeCarriedData parses them later.
  if (!carried.IsEmpty()) {
    carried_ = KeepInRecord(carried);
  }
}

ReadingHTTPConnection::~ReadingHTTPConnection() {
  if (ledgers_.memory != nullptr) {
    ledgers_.memory->Release(*this);
  }
  // The place is released here only for a connection that was not handed on; the memory above is
  // released either way.
  if (ledgers_.places != nullptr && !handedOn_) {
    ledgers_.places->Release(request_->Connection());
  }
}

// Copies bytes into the record, the short ones into buffer_ and longer ones into bodyBlock_. The
// source must not lie in bodyBlock_ on the longer road, because a vector cannot be assigned from
// its own elements; memmove allows an overlap with buffer_.
ConstByteRange ReadingHTTPConnection::KeepInRecord(ConstByteRange bytes) {
  const std::size_t count = bytes.Length();
  if (count <= HTTPRequestParameters::kBufferBytes) {
    std::memmove(request_->buffer_, bytes.begin, count);
    return ConstByteRange(request_->buffer_, request_->buffer_ + count);
  }
  std::vector<char>& storage = request_->bodyBlock_;
  storage.assign(bytes.begin, bytes.end);
  return ConstByteRange(storage.data(), storage.data() + storage.size());
}

// Must run before the first ReadSocket, whose first read goes to buffer_ and would overwrite
// carried bytes kept there. carried_ is emptied first, so a second call parses nothing. The block
// is passed as not lent because it already lies in the record.
void ReadingHTTPConnection::ConsumeCarriedData() {
  const ConstByteRange carried = carried_;
  carried_ = ConstByteRange();
  if (!carried.IsEmpty() && !done_) {
    const SetOnUnwind failed(done_);
    ParseBlock(const_cast<char*>(carried.begin), carried.Length(), false);
  }
}

// True when more may be waiting, so that the caller can come back without a new readiness event;
// false when reading is over or paused for admission.
bool ReadingHTTPConnection::ReadSocket(MutableByteRange room) {
  if (done_ || awaitingAdmission_) {
    return false;
  }
  const SetOnUnwind failed(done_);
  AcceptedSocket& connection = request_->Connection();
  bool full = false;
  do {
    if (readingBody_) {
      full = ReadBody(connection);
    } else {
      // A head's first bytes go to the record's own buffer, where the body's first bytes stay
      // after a head that ends in it; a head that passed it is read on into the lent room.
      const bool own = !begun_ || room.IsFull();
      char* const begin = own ? request_->buffer_ : room.position;
      MutableByteRange into(begin, own ? begin + HTTPRequestParameters::kBufferBytes : room.end);
      const std::size_t size = into.Length();
      const std::size_t count = connection.ReadUnlessEnded(into);
      // A TLS read takes one record at most, however many wait behind it.
      full = count == size || (count != 0 && connection.IsTLS());
      ParseBlock(begin, count, !own);
    }
    // Checked after the parse, so the bytes that came just before the peer's end are still used.
    if (connection.HasEnded()) {
      done_ = true;
    }
  } while (!done_ && !awaitingAdmission_ && connection.HasPendingTLSData());
  return full && !done_ && !awaitingAdmission_;
}

// Feeds one block to the parser. The head's time runs from silentSince_, not from the moment its
// first bytes are parsed, and skipped bytes count in headBytes_ too.
void ReadingHTTPConnection::ParseBlock(char* begin, std::size_t count, bool lent) {
  if (count != 0 && !std::exchange(begun_, true)) {
    headBegan_ = silentSince_;
  }
  headBytes_ += count;
  // The skip may span blocks: with skip_ at 10, a block of 4 is dropped whole and leaves 6, and of
  // a next block of 8 the parser gets the last 2.
  if (skip_ != 0) {
    const std::size_t dropped = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, count));
    begin += dropped;
    skip_ -= dropped;
    count -= dropped;
    if (count == 0) {
      return;
    }
  }
  if (parser_.Feed(ConstByteRange(begin, begin + count))) {
    ConstByteRange rest(begin + parser_.HeadEndInBlock(), begin + count);
    // The lent room belongs to the caller, so what follows the head is copied before headEnd_ and
    // body_ point at it.
    if (lent) {
      rest = KeepInRecord(rest);
    }
    request_->headEnd_ = rest.begin;
    request_->body_ = rest;
    request_->headBytes_ = parser_.HeadEndOffset();
    awaitingAdmission_ = true;
  }
}

// Decides how the body goes on once the head is admitted. Does nothing unless a head is waiting,
// so a repeated call cannot restart a body.
void ReadingHTTPConnection::AdmitBody(std::int64_t now) {
  if (!IsAwaitingAdmission()) {
    return;
  }
  awaitingAdmission_ = false;
  const SetOnUnwind failed(done_);
  const std::uint64_t declared = request_->DeclaredBodyBytes();
  const std::size_t arrived = request_->body_.Length();
  if (declared <= arrived) {
    // The body came whole with its head (or there is none), and what follows is the next request.
    done_ = true;
    return;
  }
  // A client that waits for the interim answer has sent no body byte yet; one that has begun, or
  // speaks HTTP/1.0, gets none.
  if (arrived == 0 && !request_->IsHTTP10() &&
      TextEqualsIgnoringCase(request_->Headers().FindFirst("Expect"), "100-continue") &&
      !SendContinue()) {
    Close();
    return;
  }
  // Only this much is read here: of a body that declares more than kFirstBodyBlockBytes, the rest
  // is left unread on the connection.
  blockBytes_ = static_cast<std::size_t>(
      std::min<std::uint64_t>(declared, HTTPRequestParameters::kFirstBodyBlockBytes));
  std::vector<char>& block = request_->bodyBlock_;
  const ConstByteRange body = request_->body_;
  // Example: a block of 5000 bytes whose body begins at 4200 loses its first 4200 and keeps 800.
  // Otherwise the body lies in buffer_ and is copied over.
  if (!block.empty() && body.begin >= block.data() && body.end == block.data() + block.size()) {
    // What came of the body is in its storage already, behind the rest of the head.
    block.erase(block.begin(), block.begin() + (body.begin - block.data()));
  } else {
    block.assign(body.begin, body.end);
  }
  request_->body_ = ConstByteRange(block.data(), block.data() + block.size());
  readingBody_ = true;
  // The bytes that came with the head count towards the first window: the body brought them.
  bodyRate_.Begin(0);
  bodyBegan_ = now;
  lastLook_ = now;
}

bool ReadingHTTPConnection::SendContinue() {
  static constexpr UText<UTF8> kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  ConstByteRange line(kContinue.begin(), kContinue.end());
  // Write moves the range past what it sent, so an empty range means the whole line went; a
  // partial write counts as a failure and is not resumed.
  request_->Connection().Write(line);
  return line.IsEmpty();
}

bool ReadingHTTPConnection::ReadBody(AcceptedSocket& connection) {
  // The storage grows with what arrives, so that a head that declares much and sends little
  // holds little.
  constexpr std::size_t kFirstGrowth = 16 * 1024;
  std::vector<char>& block = request_->bodyBlock_;
  const std::size_t arrived = block.size();
  // Doubles the storage within blockBytes_: nothing arrived gives 16384 bytes, 16384 arrived gives
  // 32768, and 10000 arrived gives 20000, of which 10000 are room.
  block.resize(std::min(blockBytes_, std::max(2 * arrived, kFirstGrowth)));
  // The record's range follows the storage before the read, which may raise (the read's failure
  // ends this object).
  request_->body_ = ConstByteRange(block.data(), block.data() + arrived);
  MutableByteRange room(block.data() + arrived, block.data() + block.size());
  const std::size_t size = room.Length();
  const std::size_t count = connection.ReadUnlessEnded(room);
  // Cut back to what arrived, because the block's size is what the rate check, ShareLeft and the
  // completion test below take as the count of body bytes.
  block.resize(arrived + count);
  request_->body_ = ConstByteRange(block.data(), block.data() + block.size());
  if (block.size() == blockBytes_) {
    readingBody_ = false;
    done_ = true;
  }
  return count == size || (count != 0 && connection.IsTLS());
}

void ReadingHTTPConnection::CheckReadTimeout(std::int64_t now) {
  if (done_ || awaitingAdmission_) {
    return;
  }
  // A body is judged by its rate alone; the head's deadline and the ReadTimeOut no longer apply to
  // it.
  if (readingBody_) {
    bodyRate_.Count(now - lastLook_);
    lastLook_ = std::max(lastLook_, now);
    if (!bodyRate_.Judge(request_->bodyBlock_.size())) {
      fellBehind_ = true;
      Close();
    }
    return;
  }
  // HeadDeadline is not later than the ReadTimeOut, so the second branch closes only connections
  // that sent nothing, and headLate_ stays false for them.
  if (begun_ && now >= HeadDeadline()) {
    headLate_ = true;
    Close();
  } else if (now >= ReadTimeOutDeadline()) {
    Close();
  }
}

// The first moment past the timeout: started at 1000 with a ReadTimeOut of 500 it is 1501, so 1500
// is still in time. A negative setting counts as 0, and the limit is tested by subtraction so that
// the sum cannot overflow.
std::int64_t ReadingHTTPConnection::ReadTimeOutDeadline() const noexcept {
  const std::int64_t timeout = std::max<std::int64_t>(configuration_.ReadTimeOut, 0);
  return timeout >= Clock::kNoDeadline - 1 - started_ ? Clock::kNoDeadline
                                                      : started_ + timeout + 1;
}

std::int64_t ReadingHTTPConnection::HeadDeadline() const noexcept {
  const std::int64_t readTimeOut = ReadTimeOutDeadline();
  // Without this return the difference below would be negative and wrap to a huge unsigned
  // allowance.
  if (readTimeOut <= headBegan_) {
    return readTimeOut;
  }
  // kHeadTime, and a second for each kLeastBytesPerSecond bytes, within kMostHeadTime and the
  // ReadTimeOut: counted so that no product overflows.
  constexpr auto kSecond = static_cast<std::uint64_t>(kMicrosecondsPerSecond);
  const auto room = std::min(static_cast<std::uint64_t>(readTimeOut - headBegan_),
                             static_cast<std::uint64_t>(kMostHeadTime));
  const std::uint64_t seconds = headBytes_ / kLeastBytesPerSecond;
  // Bytes worth two and a half seconds at the least rate allow kHeadTime plus 2.5 seconds, cut to
  // room. The remainder is multiplied before it is divided, which keeps the half second.
  const std::uint64_t allowed =
      seconds >= room / kSecond
          ? room
          : static_cast<std::uint64_t>(kHeadTime) + seconds * kSecond +
                headBytes_ % kLeastBytesPerSecond * kSecond / kLeastBytesPerSecond;
  return headBegan_ + static_cast<std::int64_t>(std::min(allowed, room));
}

// For a head the moment is fixed by its beginning; for a body it moves on with each byte: what is
// worth 3 seconds at the least rate lasts until 3 seconds after bodyBegan_, or for kStallGrace if
// that is longer.
std::int64_t ReadingHTTPConnection::GivesWayAt() const noexcept {
  if (IsReadingHead()) {
    return headBegan_ + kStallGrace;
  }
  if (IsReadingBody()) {
    // When what arrived falls behind the least rate if nothing more comes (a block's worth of
    // seconds at most, so nothing overflows).
    const auto behind = static_cast<std::int64_t>(
        BodyBytesArrived() * static_cast<std::uint64_t>(kMicrosecondsPerSecond) /
        kBodyLeastBytesPerSecond);
    return bodyBegan_ + std::max(kStallGrace, behind);
  }
  return Clock::kNoDeadline;
}

std::size_t ReadingHTTPConnection::ShareLeft() const noexcept {
  if (done_ || awaitingAdmission_) {
    return 0;
  }
  if (readingBody_) {
    return blockBytes_ - request_->bodyBlock_.size();
  }
  // Compared before subtracting, since headBytes_ may have passed the share and the unsigned
  // difference would wrap.
  return headBytes_ < kReadShareBytes ? static_cast<std::size_t>(kReadShareBytes - headBytes_) : 0;
}

std::uint64_t ReadingHTTPConnection::HeldBytes() const noexcept {
  return parser_.HeldBytes() + RecordBytes(*request_);
}

std::uint64_t ReadingHTTPConnection::RecordBytes(const HTTPRequestParameters& request) noexcept {
  const std::uint32_t target = request.url_.Capacity();
  const std::size_t normalised = request.normalisedPath_.capacity();
  // Counts heap blocks only, by capacity and not by length. Text short enough to lie inside its
  // object adds nothing: a std::string of capacity 15 counts 0, one of 30 a block of 31 with its
  // terminating zero.
  return request.Headers().HeapBytes() +
         (target > CopiedUString<UTF8>::kInlineCapacity ? HeapBlockBytes(target) : 0) +
         (normalised > 15 ? HeapBlockBytes(normalised + 1) : 0) +
         HeapBlockBytes(request.bodyBlock_.capacity());
}

// A head awaiting admission has no deadline, as CheckReadTimeout passes over it too. For a body
// the added 1 puts the look just past the time the rate window has left.
std::int64_t ReadingHTTPConnection::Deadline() const noexcept {
  if (awaitingAdmission_) {
    return Clock::kNoDeadline;
  }
  if (readingBody_) {
    return lastLook_ + bodyRate_.Left() + 1;
  }
  return begun_ ? HeadDeadline() : ReadTimeOutDeadline();
}

// Marks the reading as over and leaves the socket itself with request_. Callers set headLate_ or
// fellBehind_ beforehand to keep the cause.
void ReadingHTTPConnection::Close() {
  if (IsLogEnabled(kDebugChannel)) {
    LogMessage(kDebugChannel) << "Closing HTTP connection on "
                              << IPAddress::Format(request_->Connection().PeerAddress()).Text();
  }
  done_ = true;
}
