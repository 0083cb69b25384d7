#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataAppender.h"
#include "Shared/Portable/Vantreel/Data/DataCounter.h"
#include "Shared/Portable/Vantreel/Data/DataTee2.h"
#include "Shared/Portable/Vantreel/Data/Uint64Maker.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseChunker.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseReceiver.h"

// Writes a response as HTTP/1.1 bytes into an output: "HTTP/1.1 {code} {reason}\r\n" (the reason as
// given, HTTPStatusLineReason for an empty one: a parent's status line without a reason is passed
// on with one), each field as "name: value\r\n", then the body. A "Content-Length" field (its name
// in any letter case) frames the body by its length; without one the head gets "Transfer-Encoding:
// chunked" and the body is chunked (HTTPResponseChunker), unless SetOutput forbade chunks. Status
// begins the output and End ends it and forgets it. The response is complete when it was chunked or
// when at least the announced number of body bytes was written; a "Content-Length" value that is
// not a number announces nothing, and such a response is never complete (the server then closes the
// connection). Ownership: the output is borrowed and set by SetOutput before Status. Failures:
// Status, Header, EndHeader and Body without an output raise HTTPWriterOutputCannotBeNull; the
// output's failures pass through.
class HTTPResponseWriter : public HTTPResponseReceiver {
 public:
  HTTPResponseWriter() noexcept;
  HTTPResponseWriter(const HTTPResponseWriter&) = delete;
  HTTPResponseWriter& operator=(const HTTPResponseWriter&) = delete;

  // A new response into this output: not started, not complete, chunked until a length comes.
  // Unless `mayChunk` (an HTTP/1.0 client, which knows no chunks): a body without a length then
  // goes out as it is, ended by the close of the connection, and the response is never complete.
  void SetOutput(DataReceiver& output, bool mayChunk = true) noexcept;
  // The status line was written.
  bool IsStarted() const noexcept { return statusWritten_; }
  // The last response ended complete (see above); a server keeps the connection only then.
  bool IsComplete() const noexcept { return complete_; }

  void Status(std::int32_t code, UText<UTF8> reason) override;
  DataReceiver& Header(UText<UTF8> name) override;
  void EndHeader() override;
  DataReceiver& Body() override;
  void End() override;

 private:
  DataReceiver& Output() const;

  DataReceiver* output_ = nullptr;
  bool statusWritten_ = false;
  bool complete_ = false;
  // No "Content-Length" was written and the body may be chunked.
  bool chunked_ = true;
  std::uint64_t announcedLength_;  // kNoLength until a "Content-Length" value is read
  Uint64Maker lengthMaker_{announcedLength_};
  DataCounter bodyCounter_;
  DataAppender passThrough_;  // writes to the output without its Begin and End
  DataTee2 tee_;
  HTTPResponseChunker chunker_;
};
