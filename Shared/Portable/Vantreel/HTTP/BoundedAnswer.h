#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReader.h"
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequestOptions.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/LeastRateWindow.h"

// The time-out failures of a request's bounds, as every requester raises them (curl::Error 28):
// "the exchange passed its deadline of {ms} ms" and "the exchange moved {n} bytes in {ms} ms, less
// than its least rate of {rate} bytes per second"; the client's own inactivity time-out of a
// server at work below.
curl::Error DeadlinePassed(std::int64_t deadline);
// The inactivity time-out of a server that took the whole request and sent nothing of an answer:
// "the server took the request and sent no answer for {ms} ms".
curl::Error SilentServer(std::int64_t inactivityTimeout);
curl::Error LeastRateMissed(std::uint64_t movedInWindow, const LeastRateWindow& rate);

// Applies a request's bounds (AnswerBounds) to what its transport delivers, whatever the transport
// is: the caller's receiver gets every call of the answer through it, and the transport reads the
// request body through Body(), so that what it takes counts as moved. At every call it judges the
// deadline (with the body's time) and, once a window of the least rate is over, what the window
// moved: the answer's head and body as delivered and the request body as the transport read it
// (reading runs ahead of what the server took, so this never judges harder than a transport that
// counts acknowledged bytes). Once the transport read the whole body (at once for none), the time
// until the answer's first call is the server's work, which no least rate counts: the deadline
// bounds it, and the transport judges how the server took the request. The block of answer body
// that would take it past the answer limit raises HTTPAnswerTooLarge before the receiver sees it.
// Time is the process clock's (CurrentClock()); the request starts at construction. A transport
// that paces the answer on the server's side (a throttle the caller did not ask for) waives the
// least rate.
// Ownership: receiver and body reader are borrowed and must outlive it. Threads: one at a time.
class BoundedAnswer : public HTTPResponseReceiver {
 public:
  BoundedAnswer(UText<UTF8> url, HTTPResponseReceiver& receiver, DataReader& body,
                std::uint64_t bodyLength, const HTTPRequestOptions& options);
  BoundedAnswer(const BoundedAnswer&) = delete;
  BoundedAnswer& operator=(const BoundedAnswer&) = delete;

  // The request body, counted as the transport reads it.
  DataReader& RequestBody() noexcept { return body_; }
  // The transport's server sends at the pace the transport asked for: no least rate.
  void WaiveLeastRate() noexcept { leastRateApplies_ = false; }

  void Status(std::int32_t code, UText<UTF8> reason) override;
  DataReceiver& Header(UText<UTF8> name) override;
  void EndHeader() override;
  DataReceiver& Body() override;
  void End() override;

 private:
  // Counts the bytes passed on to `next` as moved; a body refuses the block past the limit.
  class CountingReceiver : public DataReceiver {
   public:
    CountingReceiver(BoundedAnswer& owner, bool limited) noexcept
        : owner_(owner), limited_(limited) {}
    void Reset(DataReceiver& next) noexcept { next_ = &next; }
    void Begin() override;
    void Write(const char* begin, const char* end) override;
    void End() override;

   private:
    BoundedAnswer& owner_;
    const bool limited_;
    DataReceiver* next_ = nullptr;
  };
  class CountingReader : public DataReader {
   public:
    CountingReader(BoundedAnswer& owner, DataReader& next) noexcept : owner_(owner), next_(next) {}
    void Rewind() override { next_.Rewind(); }
    bool AtEnd() override { return next_.AtEnd(); }
    void ReadSome(MutableByteRange& range) override;

   private:
    BoundedAnswer& owner_;
    DataReader& next_;
  };

  // The deadline and the least rate, now, with `moved` more bytes; `answering`: of the answer.
  void Check(std::uint64_t moved, bool answering);

  CopiedUString<UTF8> url_;
  HTTPResponseReceiver& next_;
  CountingReader body_;
  CountingReceiver header_{*this, false};
  CountingReceiver answerBody_{*this, true};
  std::uint64_t answerLimit_;
  std::uint64_t answerBytes_ = 0;
  // The request body's length and what the transport read of it; whether the answer began.
  std::uint64_t bodyLength_;
  std::uint64_t bodyRead_ = 0;
  bool answerBegun_ = false;
  std::int64_t start_;
  std::int64_t deadline_;
  bool leastRateApplies_;
  LeastRateWindow rate_;
  std::int64_t lastLook_;
  std::uint64_t moved_ = 0;
};
