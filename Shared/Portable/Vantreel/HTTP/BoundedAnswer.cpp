/*
 * Wraps both directions of an HTTP exchange and funnels them into Check, which adds up the bytes
 * moved and throws once a time bound is broken. Calls of the answer are checked before they are
 * handed on, so a failing one never reaches the receiver; reads of the request body are checked
 * afterwards, when their size is known.
 */
#include "Shared/Portable/Vantreel/HTTP/BoundedAnswer.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

constexpr std::int32_t kTimedOut = 28;  // CURLE_OPERATION_TIMEDOUT

}  // namespace

// Bounds are kept in microseconds and reported in whole milliseconds, rounded down: 1,999 gives "1
// ms".
curl::Error DeadlinePassed(std::int64_t deadline) {
  return curl::Error(kTimedOut, JoinText({"the exchange passed its deadline of ",
                                          FormatDecimal<Int64>(deadline / 1000).Text(), " ms"},
                                         ""));
}

curl::Error SilentServer(std::int64_t inactivityTimeout) {
  return curl::Error(kTimedOut,
                     JoinText({"the server took the request and sent no answer for ",
                               FormatDecimal<Int64>(inactivityTimeout / 1000).Text(), " ms"},
                              ""));
}

curl::Error LeastRateMissed(std::uint64_t movedInWindow, const LeastRateWindow& rate) {
  return curl::Error(
      kTimedOut,
      JoinText(
          {"the exchange moved ", FormatDecimal<UInt64>(movedInWindow).Text(), " bytes in ",
           FormatDecimal<Int64>(rate.Window() / 1000).Text(), " ms, less than its least rate of ",
           FormatDecimal<UInt64>(rate.BytesPerSecond()).Text(), " bytes per second"},
          ""));
}

// A rate of 0, a window of 0 or less, or a throttle set in the options turns the least rate off.
// lastLook_ copies start_, so start_ must stay declared before it.
BoundedAnswer::BoundedAnswer(UText<UTF8> url, HTTPResponseReceiver& receiver, DataReader& body,
                             std::uint64_t bodyLength, const HTTPRequestOptions& options)
    : url_(url),
      next_(receiver),
      body_(*this, body),
      answerLimit_(options.bounds.answerLimitBytes),
      bodyLength_(bodyLength),
      start_(CurrentClock().MonotonicMicroseconds()),
      deadline_(options.bounds.DeadlineFor(bodyLength)),
      leastRateApplies_(options.bounds.leastBytesPerSecond != 0 &&
                        options.bounds.leastRateWindow > 0 &&
                        options.throttle.bytesPerSecond == 0 && !options.throttle.dynamic.enabled),
      rate_(options.bounds.leastBytesPerSecond, options.bounds.leastRateWindow),
      lastLook_(start_) {
  rate_.Begin(0);
}

void BoundedAnswer::Check(std::uint64_t moved, bool answering) {
  moved_ += moved;
  const std::int64_t now = CurrentClock().MonotonicMicroseconds();
  // A deadline of 0 or less means none, and reaching it exactly still passes.
  if (deadline_ > 0 && now - start_ > deadline_) {
    throw DeadlinePassed(deadline_);
  }
  if (!leastRateApplies_) {
    return;
  }
  if (answering && !answerBegun_) {
    answerBegun_ = true;
    if (bodyRead_ >= bodyLength_) {
      // The server worked on the whole request it took; it owed no bytes meanwhile.
      lastLook_ = now;
    }
  }
  rate_.Count(now - lastLook_);
  lastLook_ = now;
  // Read before Judge, so that the message reports the figure as it stood before the judgement.
  const std::uint64_t inWindow = rate_.MovedSince(moved_);
  if (!rate_.Judge(moved_)) {
    throw LeastRateMissed(inWindow, rate_);
  }
}

void BoundedAnswer::Status(std::int32_t code, UText<UTF8> reason) {
  Check(reason.Length(), true);
  next_.Status(code, reason);
}

DataReceiver& BoundedAnswer::Header(UText<UTF8> name) {
  Check(name.Length(), true);
  // One wrapper serves all headers, so a reference returned earlier forwards to the newest
  // header's receiver.
  header_.Reset(next_.Header(name));
  return header_;
}

void BoundedAnswer::EndHeader() {
  Check(0, true);
  next_.EndHeader();
}

DataReceiver& BoundedAnswer::Body() {
  Check(0, true);
  answerBody_.Reset(next_.Body());
  return answerBody_;
}

void BoundedAnswer::End() {
  Check(0, true);
  next_.End();
}

void BoundedAnswer::CountingReceiver::Begin() { next_->Begin(); }

void BoundedAnswer::CountingReceiver::Write(const char* begin, const char* end) {
  const std::uint64_t length = static_cast<std::uint64_t>(end - begin);
  if (limited_) {
    std::uint64_t& taken = owner_.answerBytes_;
    // Compares with the room left instead of adding, which could wrap around. With a limit of 100
    // and 90 taken, a block of 10 passes and one of 11 throws.
    if (length > owner_.answerLimit_ - std::min(taken, owner_.answerLimit_)) {
      throw HTTPAnswerTooLarge(owner_.url_.Text(), owner_.answerLimit_);
    }
    taken += length;
  }
  owner_.Check(length, true);
  next_->Write(begin, end);
}

void BoundedAnswer::CountingReceiver::End() { next_->End(); }

void BoundedAnswer::CountingReader::ReadSome(MutableByteRange& range) {
  char* const before = range.position;
  next_.ReadSome(range);
  // The wrapped reader advances range.position, so the difference is what this call read; 0 still
  // has the deadline checked.
  const std::uint64_t read = static_cast<std::uint64_t>(range.position - before);
  owner_.bodyRead_ += read;
  owner_.Check(read, false);
}
