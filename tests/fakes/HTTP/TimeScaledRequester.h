#pragma once
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/HTTP/HTTPRequestOptions.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"

// A requester that passes every request to an inner one with the times of its bounds divided by a
// factor (the least rate's window, the deadline, its body's time too, and the inactivity time-out;
// the rate and the answer limit stay), so that a test sees a road's 30 s bounds hold in a second.
// It records the options each request came with, before the division, so the test can say what
// the road asked for.
// Ownership: the inner requester is borrowed and must outlive it. Threads: as the inner one; the
// records have a lock of their own.
class TimeScaledRequester : public HTTPRequester {
 public:
  TimeScaledRequester(HTTPRequester& inner, std::int64_t divisor)
      : inner_(inner), divisor_(divisor) {}

  void Transport(UText<UTF8> method, CopiedUString<UTF8> url, BoundedAnswer& receiver,
                 std::uint64_t bodyLength, const HTTPHeaderMap& headers, Interruptor* interruptor,
                 bool downstream, bool tlsPolicy, const HTTPRequestOptions& options) override {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      asked_.push_back(options);
    }
    HTTPRequestOptions scaled = options;
    scaled.bounds.leastRateWindow /= divisor_;
    scaled.bounds.deadline /= divisor_;
    scaled.bounds.deadlineBodyBytesPerSecond *= static_cast<std::uint64_t>(divisor_);
    scaled.inactivityTimeout /= divisor_;
    inner_.Request(method, std::move(url), receiver, receiver.RequestBody(), bodyLength, headers,
                   interruptor, downstream, tlsPolicy, scaled);
  }

  // The options of every request so far, as the road gave them.
  std::vector<HTTPRequestOptions> Asked() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return asked_;
  }

 private:
  HTTPRequester& inner_;
  const std::int64_t divisor_;
  mutable std::mutex lock_;
  std::vector<HTTPRequestOptions> asked_;
};
