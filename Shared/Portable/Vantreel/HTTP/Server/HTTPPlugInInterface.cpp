#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugInInterface.h"

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/MaskedRequestURL.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerBodySizeLimit.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/LeastRateLog.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"

HTTPPlugInInterface::HTTPPlugInInterface(SharingPtr<HTTPRequestParameters> request,
                                         const std::atomic<bool>& stopped,
                                         const HTTPServerConfiguration& configuration)
    : request_(std::move(request)),
      configuration_(configuration),
      stopped_(stopped),
      lastProgress_(CurrentClock().MonotonicMicroseconds()),
      requiresClose_(!configuration.UseKeepAlive || request_->IsHTTP10() ||
                     request_->AsksToClose()),
      bodyLength_(request_->DeclaredBodyBytes()),
      bodyLimit_(GetHTTPServerBodySizeLimit()),
      takenAtStart_(request_->Connection().BytesTaken()),
      uncaught_(std::uncaught_exceptions()) {
  answerRate_.Begin(takenAtStart_);
  writer_.SetOutput(*this, !request_->IsHTTP10());
  if (requiresClose_) {
    extraHeaders_.Add("Connection", "close");
  }
}

HTTPResponseReceiver& HTTPPlugInInterface::ResponseReceiver() {
  if (request_->HoldEnd().IsEnded()) {
    RequireClose();
  }
  return inserter_;
}

void HTTPPlugInInterface::RequireClose() {
  if (!requiresClose_) {
    requiresClose_ = true;
    extraHeaders_.Add("Connection", "close");
  }
}

void HTTPPlugInInterface::RaiseWhenTakenBack() {
  if (draining_ || !request_->HoldEnd().IsEnded()) {
    return;
  }
  RequireClose();
  request_->HoldEnd().RaiseWhenEnded();
}

HTTPPlugInInterface::~HTTPPlugInInterface() {
  // The end of the request: what fails here only decides that the connection closes.
  try {
    FlushOutput();
  } catch (const std::exception&) {
  }
  // A request taken back closes: it drains only for an answer that promised otherwise.
  if (!request_->HoldEnd().IsEnded() || (writer_.IsStarted() && !requiresClose_)) {
    try {
      DrainBody();
    } catch (const std::exception&) {
    }
  }
  if (BodyBytesLeft() != 0) {
    // The client may still be sending: whoever closes leaves the socket to the pump to linger on,
    // so that the answer reaches it.
    request_->Connection().LingerOnClose();
  }
  if (std::uncaught_exceptions() > uncaught_ && !writer_.IsStarted() && !wroteAny_) {
    // A handler failed before answering: the one who runs it answers the failure and closes.
    return;
  }
  if (!KeepsConnection()) {
    request_->Connection().Close();
  }
}

const IPAddress& HTTPPlugInInterface::ClientAddress() {
  CheckForStop();
  return request_->Connection().PeerAddress();
}

void HTTPPlugInInterface::LogRequestError(UText<UTF8> component, UText<UTF8> error) {
  if (IsLogEnabled(kDebugChannel)) {
    LogMessage(kDebugChannel) << '('
                              << IPAddress::Format(request_->Connection().PeerAddress()).Text()
                              << ')' << component << '(' << MaskedRequestURL(request_->URL()) << ')'
                              << error;
  }
}

void HTTPPlugInInterface::CheckForStop() {
  if (stopped_.load(std::memory_order_acquire)) {
    throw HTTPPlugInAbortException();
  }
}

void HTTPPlugInInterface::RefuseBodyOver(std::uint64_t handlerBound) const {
  if (BodyBytesLeft() > std::min(handlerBound, bodyLimit_)) {
    throw HTTPBodySizeLimitReached();
  }
}

std::uint64_t HTTPPlugInInterface::BodyBytesLeft() const noexcept {
  return bodyRead_ < bodyLength_ ? bodyLength_ - bodyRead_ : 0;
}

bool HTTPPlugInInterface::AtEnd() {
  CheckForStop();
  return BodyBytesLeft() == 0;
}

void HTTPPlugInInterface::ReadSome(MutableByteRange& range) {
  CheckForStop();
  RaiseWhenTakenBack();
  // Never past the declared body: what follows belongs to the next request.
  const std::uint64_t left = BodyBytesLeft();
  if (left == 0 || range.IsFull()) {
    return;
  }
  MutableByteRange room(
      range.position,
      range.position + static_cast<std::size_t>(std::min<std::uint64_t>(range.Length(), left)));
  ConstByteRange& carried = request_->Body();
  const std::size_t copied = std::min(carried.Length(), room.Length());
  if (copied != 0) {
    std::memcpy(room.position, carried.begin, copied);
    carried.begin += copied;
    room.position += copied;
    bodyRead_ += copied;
  }
  // Bytes from the record are an answer of their own; the socket is tried when they are gone.
  if (copied == 0 && !room.IsFull()) {
    AcceptedSocket& connection = request_->Connection();
    if (connection.HasPendingTLSData() || WaitWithin(bodyRate_, POLLIN)) {
      const std::size_t count = connection.Read(room);
      bodyRead_ += count;
      bodyFromSocket_ += count;
      NoteProgress();
    } else {
      CheckProgress();
    }
    CheckBodyRate();
  }
  range.position = room.position;
}

void HTTPPlugInInterface::Write(const char* begin, const char* end) {
  while (begin != end) {
    CheckForStop();
    const std::size_t count =
        std::min(static_cast<std::size_t>(end - begin), kOutputBufferBytes - outputEnd_);
    std::memcpy(output_ + outputEnd_, begin, count);
    outputEnd_ += count;
    begin += count;
    if (outputEnd_ == kOutputBufferBytes) {
      FlushOutput();
    }
  }
}

void HTTPPlugInInterface::FlushOutput() {
  AcceptedSocket& connection = request_->Connection();
  while (outputStart_ != outputEnd_) {
    CheckForStop();
    if (WaitWithin(answerRate_, POLLOUT)) {
      ConstByteRange pending(output_ + outputStart_, output_ + outputEnd_);
      const std::size_t count = connection.Write(pending);
      outputStart_ += count;
      wroteAny_ = true;
    } else {
      CheckProgress();
    }
    CheckAnswerRate();
  }
  outputStart_ = 0;
  outputEnd_ = 0;
  NoteProgress();
}

bool HTTPPlugInInterface::WaitWithin(LeastRateWindow& window, short events) {
  Clock& clock = CurrentClock();
  const std::int64_t start = clock.MonotonicMicroseconds();
  const bool ready = WaitForSocket(events, start + window.Left());
  window.Count(clock.MonotonicMicroseconds() - start);
  return ready;
}

void HTTPPlugInInterface::CheckBodyRate() {
  // A window that fell short once all of the body came stays over: the next wait is judged at once.
  if (!bodyRate_.Judge(bodyFromSocket_) && BodyBytesLeft() != 0) {
    if (LeastRateLog* const cuts = request_->LeastRateCuts()) {
      cuts->NoteBodyCut(request_->Connection().PeerAddress(), bodyRate_,
                        bodyRate_.MovedSince(bodyFromSocket_));
    }
    throw HTTPPlugInTimeoutException();
  }
}

void HTTPPlugInInterface::CheckAnswerRate() {
  if (!answerRate_.IsOver()) {
    return;
  }
  const std::uint64_t taken = request_->Connection().BytesTaken();
  const std::uint64_t moved = answerRate_.MovedSince(taken);
  if (answerRate_.Judge(taken)) {
    // What the client took while the socket had no room is progress too.
    NoteProgress();
    return;
  }
  if (outputStart_ == outputEnd_) {
    return;
  }
  if (LeastRateLog* const cuts = request_->LeastRateCuts()) {
    cuts->NoteAnswerCut(request_->Connection().PeerAddress(), answerRate_, moved,
                        taken - std::min(taken, takenAtStart_));
  }
  throw HTTPPlugInTimeoutException();
}

bool HTTPPlugInInterface::WaitForSocket(short events, std::int64_t until) {
  const Event* const stop = request_->StopEvent();
  // A wait for the body ends too when a ledger takes one of the request's holds back; a wait to
  // write an answer (the refusal's among them) does not.
  const bool reading = (events & POLLIN) != 0 && !draining_;
  pollfd polls[3] = {{request_->Connection().Socket(), events, 0},
                     {stop != nullptr ? stop->Descriptor() : -1, POLLIN, 0},
                     {reading ? request_->HoldEnd().Descriptor() : -1, POLLIN, 0}};
  std::int64_t deadline = std::min(drainDeadline_, until);
  if (timeout_ != 0) {
    deadline = std::min(deadline, lastProgress_ > Clock::kNoDeadline - 1 - timeout_
                                      ? Clock::kNoDeadline
                                      : lastProgress_ + timeout_ + 1);
  }
  Clock& clock = CurrentClock();
  if (stop == nullptr) {
    // Outside a server only the stopped flag tells of a stop: it is looked at between short waits.
    deadline = std::min(deadline, clock.DeadlineAfter(kUnsignalledWait));
  }
  clock.PollUntil(polls, 3, deadline);
  if (polls[1].revents != 0) {
    // The service stops: the server's stopped flag follows at once.
    throw HTTPPlugInAbortException();
  }
  if (polls[2].revents != 0) {
    RaiseWhenTakenBack();
  }
  return polls[0].revents != 0;
}

void HTTPPlugInInterface::DrainBody() {
  char buffer[4096];
  std::uint64_t drained = 0;
  Clock& clock = CurrentClock();
  drainDeadline_ = clock.DeadlineAfter(kDrainTime);
  draining_ = true;
  while (drained < kMostDrainedBodyBytes && !AtEnd() &&
         clock.MonotonicMicroseconds() < drainDeadline_) {
    const std::uint64_t room =
        std::min<std::uint64_t>(sizeof buffer, kMostDrainedBodyBytes - drained);
    MutableByteRange range(buffer, buffer + room);
    ReadSome(range);
    drained += static_cast<std::uint64_t>(range.position - buffer);
  }
}

bool HTTPPlugInInterface::KeepsConnection() const {
  return !requiresClose_ && writer_.IsStarted() && writer_.IsComplete() &&
         outputStart_ == outputEnd_ && BodyBytesLeft() == 0;
}

void HTTPPlugInInterface::CheckProgress() {
  if (timeout_ != 0 && CurrentClock().MonotonicMicroseconds() - lastProgress_ > timeout_) {
    throw HTTPPlugInTimeoutException();
  }
}

void HTTPPlugInInterface::NoteProgress() {
  if (timeout_ != 0) {
    lastProgress_ = CurrentClock().MonotonicMicroseconds();
  }
}
