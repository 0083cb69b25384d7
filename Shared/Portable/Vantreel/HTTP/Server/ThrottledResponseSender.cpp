/*
 * Moves one HTTP answer from its reader to the connection, a bounded amount per call, and decides
 * how the connection ends. ApplyRates sets unpaced_, which WantsToWrite, Deadline and WriteSome
 * then follow. Two readings carry the time rules: lastProgress_ for the write time-out, and
 * lastLook_ with waiting_ for the least-rate window. The ways to end an answer meet in Finish,
 * which keeps or closes the connection once; the destructor closes it if Finish did not complete.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/ThrottledResponseSender.h"

#include <algorithm>
#include <utility>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/LeastRateLog.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

namespace {

std::uint64_t Reading(std::int64_t now) noexcept { return static_cast<std::uint64_t>(now); }

}  // namespace

ThrottledResponseSender::ThrottledResponseSender(SharingPtr<HTTPRequestParameters> request,
                                                 std::unique_ptr<AsyncDataReader> reader,
                                                 const HTTPServerConfiguration& configuration,
                                                 const DownloadThrottleOptions& throttle,
                                                 std::int64_t now)
    : request_(std::move(request)),
      reader_(std::move(reader)),
      writer_(request_->Connection()),
      configuration_(configuration),
      throttleOptions_(throttle),
      lastProgress_(now),
      writtenAtStart_(request_->Connection().BytesWritten()),
      lastLook_(now) {
  // Over TLS ReadStart takes the count as it stands, without the cut at writtenAtStart_, so it has
  // to run before this answer writes its first byte.
  if (request_->Connection().IsTLS()) {
    ReadStart();
  }
  throttle_.Throttle().Start(Reading(now));
  throttle_.BackChannel().Begin();
}

ThrottledResponseSender::~ThrottledResponseSender() {
  if (!finished_) {
    request_->Connection().Close();
  }
}

bool ThrottledResponseSender::IsDynamic() const noexcept {
  return configuration_.DynamicThrottleEnabled && throttleOptions_.dynamic.enabled;
}

SenderRates ThrottledResponseSender::ApplyRates(const ThrottleShares& shares) {
  const SenderRates rates = throttle_.ApplyRates(throttleOptions_, IsDynamic(), shares);
  // A dynamic sender stays paced even with a fixed rate of 0.
  unpaced_ = !IsDynamic() && rates.fixed == 0;
  return rates;
}

void ThrottledResponseSender::ReadStart() noexcept {
  if (startRead_) {
    return;
  }
  startRead_ = true;
  const std::uint64_t taken = request_->Connection().BytesTaken();
  // A plain connection's client may have taken part of this answer already. With 5,000 bytes
  // written before it and 7,000 taken now, the window begins at 5,000, so the other 2,000 still
  // count for the client.
  takenAtStart_ = request_->Connection().IsTLS() ? taken : std::min(taken, writtenAtStart_);
  rate_.Begin(takenAtStart_);
}

bool ThrottledResponseSender::WantsToWrite(std::int64_t now) {
  ReadStart();
  // Look must come before waiting_ changes: the time since the last look belongs to the state the
  // sender was in then, not to the one decided below.
  Look(now);
  if (!unpaced_) {
    const DataThrottle& throttle = throttle_.Throttle();
    if (Reading(now) + kWriteAhead < throttle.NextSendTime() || throttle.Allowance() == 0) {
      // The throttle's own hold: the client waits for the server, not the other way round.
      waiting_ = false;
      lastProgress_ = now;
      return false;
    }
  }
  waiting_ = !reader_->IsDone();
  return waiting_;
}

void ThrottledResponseSender::Look(std::int64_t now) noexcept {
  if (waiting_) {
    rate_.Count(now - lastLook_);
  }
  lastLook_ = std::max(lastLook_, now);
}

std::int64_t ThrottledResponseSender::Deadline(std::int64_t now) {
  if (finished_) {
    return Clock::kNoDeadline;
  }
  const std::int64_t timeout = std::max<std::int64_t>(configuration_.WriteTimeOut, 0);
  // The comparison is arranged so that the sum cannot overflow. The added 1 matches the strict
  // test in CheckWriteTimeout: with progress at 1,000 and a time-out of 500, the deadline is
  // 1,501, the first reading at which more than 500 have passed.
  std::int64_t deadline = timeout >= Clock::kNoDeadline - 1 - lastProgress_
                              ? Clock::kNoDeadline
                              : lastProgress_ + timeout + 1;
  if (IsDynamic() && reader_->IsDone()) {
    // Everything went out; only the client's reports are awaited.
    return deadline;
  }
  // A sender that is not dynamic finishes as its reader is done: it is still writing.
  if (waiting_) {
    deadline = std::min(deadline, lastLook_ + rate_.Left() + 1);
  }
  if (!unpaced_ && !reader_->IsDone()) {
    // The throttle's hold: WantsToWrite lets the sender in kWriteAhead before its send time.
    const auto next = static_cast<std::int64_t>(std::min<std::uint64_t>(
        throttle_.Throttle().NextSendTime(), static_cast<std::uint64_t>(Clock::kNoDeadline)));
    if (now + kWriteAhead < next) {
      // For a send time of 140,000 the sender is due at 125,000, the first reading at which the
      // send time no longer makes WantsToWrite hold it back.
      deadline = std::min(deadline, next - kWriteAhead);
    }
  }
  return deadline;
}

void ThrottledResponseSender::WriteSome(std::int64_t now, bool alone) {
  new_ = false;
  if (unpaced_) {
    std::uint32_t sent = 0;
    // A plain connection takes files by sendfile, which stages nothing: the whole turn at once. A
    // TLS answer encrypts what it stages: its turn stays one of kTurnBytes.
    const bool sendsFile = writer_.CanSendFile();
    const std::uint32_t turnBytes = alone && sendsFile ? kLoneTurnBytes : kTurnBytes;
    const std::uint32_t most = sendsFile ? turnBytes : kUnpacedBytes;
    bool full = false;
    while (sent < turnBytes) {
      const std::uint32_t offer = std::min(most, turnBytes - sent);
      const std::uint32_t taken = reader_->Read(writer_, offer);
      sent += taken;
      // A read short of its offer is taken as a socket without room, unless the reader has run
      // out; that is why the widening below asks IsDone as well.
      full = taken < offer;
      if (full || reader_->IsDone()) {
        break;
      }
    }
    if (full && alone && sendsFile && !reader_->IsDone()) {
      request_->Connection().WidenSendBuffer();
    }
    if (sent > 0) {
      NoteSent(sent, now);
    }
    if (reader_->IsDone()) {
      Finish();
    }
    return;
  }
  DataThrottle& throttle = throttle_.Throttle();
  const std::uint32_t allowance = throttle.Allowance();
  const std::uint32_t sent = reader_->Read(writer_, allowance);
  // The throttle hears of a write of 0 bytes too, since it schedules the next try from this call;
  // only bytes that went out count as progress.
  throttle.OnSent(Reading(now), sent, allowance);
  if (sent > 0) {
    NoteSent(sent, now);
  }
  if (reader_->IsDone() && !IsDynamic()) {
    Finish();
  }
}

void ThrottledResponseSender::ReadBackChannel(std::int64_t now) {
  char bytes[kBackChannelBytes];
  MutableByteRange room(bytes, bytes + sizeof bytes);
  const std::size_t read = request_->Connection().Read(room);
  if (read == 0) {
    return;
  }
  throttle_.TakeBackChannel(ConstByteRange(bytes, bytes + read), Reading(now));
  // Both halves are needed: the reports can catch up with bytesSent_ between two writes, while the
  // reader still has bytes to give.
  if (reader_->IsDone() && throttle_.Policy().Arrived() >= bytesSent_) {
    Finish();
  }
}

void ThrottledResponseSender::NoteSent(std::uint64_t sent, std::int64_t now) noexcept {
  bytesSent_ += sent;
  lastProgress_ = now;
}

void ThrottledResponseSender::CheckWriteTimeout(std::int64_t now) {
  if (finished_) {
    return;
  }
  ReadStart();
  Look(now);
  // The rate is judged before the time-out because a kept window moves lastProgress_ forward and
  // so holds off the test below. Once the reader is done, only the time-out applies.
  if (rate_.IsOver() && !reader_->IsDone()) {
    JudgeLeastRate(now);
    if (finished_) {
      return;
    }
  }
  if (now - lastProgress_ > configuration_.WriteTimeOut) {
    Finish();
  }
}

void ThrottledResponseSender::JudgeLeastRate(std::int64_t now) {
  const std::uint64_t taken = request_->Connection().BytesTaken();
  const std::uint64_t moved = rate_.MovedSince(taken);
  if (rate_.Judge(taken)) {
    // What the client took while the socket had no room is progress too.
    lastProgress_ = std::max(lastProgress_, now);
    return;
  }
  if (LeastRateLog* const cuts = request_->LeastRateCuts()) {
    cuts->NoteAnswerCut(ClientAddress(), rate_, moved, taken - std::min(taken, takenAtStart_));
  }
  Finish();
}

namespace {

// The most declared body bytes a kept connection leaves for the pump to skip.
constexpr std::uint64_t kMostSkippedBodyBytes = 65'536;

// Declared request body bytes that did not come with the head.
std::uint64_t BodyOnSocket(const HTTPRequestParameters& request) {
  const std::uint64_t declared = request.DeclaredBodyBytes();
  const std::uint64_t carried = request.Body().Length();
  // With 100 declared and 40 carried, 60 are still to come. More carried than declared gives 0
  // instead of a wrapped unsigned value.
  return declared > carried ? declared - carried : 0;
}

}  // namespace

std::uint64_t ThrottledResponseSender::BodyBytesOnSocket() const noexcept {
  return BodyOnSocket(*request_);
}

bool ThrottledResponseSender::WouldKeepConnection(const HTTPRequestParameters& request,
                                                  const HTTPServerConfiguration& configuration,
                                                  bool close) {
  return configuration.UseKeepAlive && !close && !request.IsHTTP10() &&
         (request.Method() == UText<UTF8>("GET") || request.Method() == kHeadMethod) &&
         !request.AsksToClose() &&
         BodyOnSocket(request) <= kMostSkippedBodyBytes;
}

bool ThrottledResponseSender::WillKeepConnection() const {
  return WouldKeepConnection(*request_, configuration_, closeAfterwards_);
}

void ThrottledResponseSender::SkipRequestBody() {
  // Counted before the range moves, since BodyOnSocket uses the range's length: with 100 declared
  // and 40 carried, counting afterwards would give 100 instead of 60.
  const std::uint64_t onSocket = BodyBytesOnSocket();
  ConstByteRange& body = request_->Body();
  const std::uint64_t declared = request_->DeclaredBodyBytes();
  // Stops at the end of the declared body: of 130 bytes carried with 100 declared, the last 30
  // stay in the range.
  body.begin += static_cast<std::size_t>(std::min<std::uint64_t>(declared, body.Length()));
  request_->SetUnreadBodyBytes(onSocket);
}

bool ThrottledResponseSender::ClosesLingering() const {
  return reader_->IsComplete() && (!request_->IsHeadComplete() || BodyBytesOnSocket() != 0);
}

bool ThrottledResponseSender::KeepsConnection() {
  if (!WillKeepConnection()) {
    return false;
  }
  // WillKeepConnection judges the request and configuration; here the outcome counts too. A
  // time-out or a least-rate cut can arrive with the answer incomplete, and on a kept connection
  // the client would read the next answer as the rest of this one.
  if (!reader_->IsComplete()) {
    return false;
  }
  return !IsDynamic() || throttle_.Policy().Arrived() >= bytesSent_;
}

void ThrottledResponseSender::Finish() {
  // Several calls in one cycle can lead here; a second pass would skip the request's body again or
  // close a connection just kept.
  if (finished_) {
    return;
  }
  throttle_.Throttle().Finish();
  throttle_.BackChannel().End();
  if (IsLogEnabled(kDebugChannel)) {
    LogMessage(kDebugChannel) << "Closing HTTP connection on "
                              << IPAddress::Format(ClientAddress()).Text();
  }
  if (KeepsConnection()) {
    request_->Connection().NarrowSendBuffer();
    SkipRequestBody();
  } else {
    if (ClosesLingering()) {
      request_->Connection().LingerOnClose();
    }
    request_->Connection().Close();
  }
  // Set last, so that if a step above throws, the destructor still closes the connection.
  finished_ = true;
}
