#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/UText.h"

// A handler that takes a whole HTTP response in raw form: the head as one text, then the body's
// bytes (the relay downloader is one). HttpHandlerResponseReceiver drives it in this order:
// Status, ContentLength (only when a "content-length" header came), Head, HeadEnd; then
// HttpHandlerDataReceiver gives BodyBegin, BodyData any number of times and BodyEnd. The
// back-channel flag, false at first, tells whether the answer asked for arrival reports.
// Ownership and threads: the thread that receives the response calls it; it belongs to its
// creator.
class HttpHandlerBase {
 public:
  virtual ~HttpHandlerBase() = default;

  // The URL to request.
  virtual UText<UTF8> RequestURL() = 0;
  // The status line and every header line, each ended by CR LF, and the blank line.
  virtual void Head(UText<UTF8> head) = 0;
  virtual void Status(std::int32_t code) = 0;
  virtual void ContentLength(std::uint64_t length) = 0;
  virtual void HeadEnd() = 0;

  void SetBackChannel(bool backChannel) noexcept { backChannel_ = backChannel; }
  bool BackChannel() const noexcept { return backChannel_; }

  virtual void BodyBegin() = 0;
  virtual void BodyData(const char* begin, const char* end) = 0;
  virtual void BodyEnd() = 0;
  // Raises the handler's stop request when its work must end.
  virtual void CheckForStop() = 0;

 private:
  bool backChannel_ = false;
};
