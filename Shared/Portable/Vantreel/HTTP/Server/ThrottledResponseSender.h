#pragma once
#include <cstdint>
#include <memory>

#include "Shared/Portable/Vantreel/Data/SharingPtr.h"
#include "Shared/Portable/Vantreel/HTTP/DownloadThrottleOptions.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AsyncDataReader.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AsyncSocketWriter.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestParameters.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ThrottledDataWriter.h"

class HTTPServerConfiguration;

// One answer in progress on the service thread: a reader's bytes written to the request's
// connection one throttle allowance at a time, never blocking. ResponseSenderSet drives it in
// every cycle of the pump: ApplyRates, then IsDynamic and WantsToWrite decide whether its socket
// is watched for reading (the back channel) and writing; after the wait ReadBackChannel and
// WriteSome when the socket is ready, then CheckWriteTimeout.
// It finishes (Finish) when its reader is done after a write, or, for a dynamic sender, when the
// client has reported the arrival of every byte sent, or when no byte went out for longer than
// "WriteTimeOut" (time spent waiting on the throttle does not count). Finishing leaves the
// connection open for the next request only after a complete answer to a "GET" without
// "Connection: close", with "UseKeepAlive" on, and, for a dynamic sender, every byte reported;
// any other end closes it. A sender destroyed before it finished (a failure of its connection or
// reader, or a server that stops) closes the connection, so that no client reads the rest of an
// abandoned answer as the answer to its next request.
// Times are readings of the monotonic clock (Time/Clock.h) passed in by the caller.
// Ownership: shares the request record (its connection is written through), owns the reader;
// borrows the configuration, which must outlive it. Threads: the service thread only.
class ThrottledResponseSender {
 public:
  // The most back-channel bytes one ReadBackChannel takes.
  static constexpr std::size_t kBackChannelBytes = 1024;
  // A socket joins the write set this long before its next send time, so that the pump's wait
  // adds no delay of its own.
  static constexpr std::int64_t kWriteAhead = 15'000;

  // Starts the throttle and the back channel at `now`, which also counts as the last progress.
  ThrottledResponseSender(SharingPtr<HTTPRequestParameters> request,
                          std::unique_ptr<AsyncDataReader> reader,
                          const HTTPServerConfiguration& configuration,
                          const DownloadThrottleOptions& throttle, std::int64_t now);
  // Closes the connection when the sender did not finish.
  ~ThrottledResponseSender();
  ThrottledResponseSender(const ThrottledResponseSender&) = delete;
  ThrottledResponseSender& operator=(const ThrottledResponseSender&) = delete;

  // "DynamicThrottleEnabled" is on and the request asked for dynamic throttling: the client
  // reports arrivals on the connection, and the sender reads them.
  bool IsDynamic() const noexcept;
  // This cycle's rates from the shares of the server's limits (ThrottledDataWriter::ApplyRates).
  SenderRates ApplyRates(const ThrottleShares& shares);
  // True when the throttle lets the next write happen within kWriteAhead and bytes are left. While
  // the throttle holds the sender back, the last progress moves to `now`.
  bool WantsToWrite(std::int64_t now);
  // One allowance offered to the connection; a dynamic sender whose last byte went out waits for
  // the reports, any other finishes. Raises the connection's and the reader's failures.
  void WriteSome(std::int64_t now);
  // What the client sent (at most kBackChannelBytes) goes to the arrival reports; finishes once
  // the answer is out and every byte of it was reported. SocketClosedError when the client closed.
  void ReadBackChannel(std::int64_t now);
  // Finishes when no byte went out for longer than the write time-out.
  void CheckWriteTimeout(std::int64_t now);
  // Ends the throttle and the back channel, logs "Closing HTTP connection on " and the client's
  // address on "debug", and keeps or closes the connection (see above).
  void Finish();

  bool IsFinished() const noexcept { return finished_; }
  // The connection's socket; -1 once closed.
  int Socket() const noexcept { return request_->Connection().Socket(); }
  const IPAddress& ClientAddress() const noexcept { return request_->Connection().PeerAddress(); }
  const DownloadThrottleOptions& ThrottleOptions() const noexcept { return throttleOptions_; }
  std::uint64_t BytesSent() const noexcept { return bytesSent_; }
  ThrottledDataWriter& DataWriterForTest() noexcept { return throttle_; }
  AsyncDataReader& ReaderForTest() noexcept { return *reader_; }

 private:
  // The rule of keep-alive for the request and the way its answer ended.
  bool KeepsConnection();

  SharingPtr<HTTPRequestParameters> request_;
  std::unique_ptr<AsyncDataReader> reader_;
  AsyncSocketWriter writer_;
  const HTTPServerConfiguration& configuration_;
  DownloadThrottleOptions throttleOptions_;
  ThrottledDataWriter throttle_;
  std::uint64_t bytesSent_ = 0;
  std::int64_t lastProgress_;
  bool finished_ = false;
};
