#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/HTTP/HTTPResponse.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AsyncDataReader.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// A whole answer record as the bytes a response sender writes, composed once at construction:
// "HTTP/1.1 {code} {reason}" (HTTPStatusLineReason, never empty), the head extras as given
// (WriteFileResponseHead.h), every header of the record in map order, "Content-Length" with the
// body's length unless the record has one (in any letter case), the blank line and the body (none
// for the answer to a HEAD, whose head still announces the body's length). Every line ends in CR
// LF. Ownership: owns its text. Threads: the service thread.
class AsyncHTTPResponseReader : public AsyncDataReader {
 public:
  AsyncHTTPResponseReader(const HTTPResponse& response, UText<UTF8> headExtras,
                          bool withBody = true);

  bool IsDone() override { return position_ == text_.end(); }
  std::uint32_t Read(AsyncDataWriter& writer, std::uint32_t maxBytes) override;

  // The whole answer.
  UText<UTF8> Text() const noexcept { return text_.Text(); }

 private:
  CopiedUString<UTF8> text_;
  const char* position_;
};
