/*
 * Turns response calls into HTTP/1.1 bytes and works out whether the message ended where its
 * framing said. SetOutput resets the state, Header may switch from chunks to a length, Body fixes
 * the choice, and End judges the result.
 */
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseWriter.h"

#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPReasonPhrase.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {
// No usable "Content-Length" was written (a body can never reach this many bytes).
constexpr std::uint64_t kNoLength = ~std::uint64_t(0);
}  // namespace

HTTPResponseWriter::HTTPResponseWriter() noexcept : announcedLength_(kNoLength) {}

void HTTPResponseWriter::SetOutput(DataReceiver& output, bool mayChunk) noexcept {
  output_ = &output;
  passThrough_.SetTarget(output);
  statusWritten_ = false;
  complete_ = false;
  chunked_ = mayChunk;
  announcedLength_ = kNoLength;
}

DataReceiver& HTTPResponseWriter::Output() const {
  if (output_ == nullptr) {
    throw HTTPWriterOutputCannotBeNull();
  }
  return *output_;
}

void HTTPResponseWriter::Status(std::int32_t code, UText<UTF8> reason) {
  DataReceiver& output = Output();
  output.Begin();
  statusWritten_ = true;
  bodyCounter_.Begin();
  output.WriteBytes("HTTP/1.1 ")
      .WriteBytes(FormatDecimal<Int32>(code))
      .WriteBytes(" ")
      .WriteBytes(reason.IsEmpty() ? HTTPStatusLineReason(code) : reason)
      .WriteBytes("\r\n");
}

DataReceiver& HTTPResponseWriter::Header(UText<UTF8> name) {
  Output().WriteBytes(name).WriteBytes(": ");
  if (TextEqualsIgnoringCase(name, "Content-Length")) {
    chunked_ = false;
    // Forgets an earlier length, so a value that is not a number leaves none.
    announcedLength_ = kNoLength;
    tee_.Attach(passThrough_, lengthMaker_);
    return tee_;
  }
  return passThrough_;
}

void HTTPResponseWriter::EndHeader() { Output().WriteBytes("\r\n"); }

DataReceiver& HTTPResponseWriter::Body() {
  DataReceiver& output = Output();
  if (chunked_) {
    // Written only here because any earlier field could still have been a "Content-Length".
    output.WriteBytes("Transfer-Encoding: chunked\r\n");
  }
  output.WriteBytes("\r\n");
  bodyCounter_.Begin();
  tee_.Attach(passThrough_, bodyCounter_);
  if (chunked_) {
    // The counter behind the tee then also counts the chunk framing, which does no harm: End does
    // not look at the count of a chunked response.
    chunker_.SetOutput(tee_);
    return chunker_;
  }
  return tee_;
}

void HTTPResponseWriter::End() {
  if (output_ == nullptr) {
    return;
  }
  DataReceiver& output = *output_;
  // Let go before the call, so that if the output's End throws, the response stays incomplete and
  // a second End does nothing.
  output_ = nullptr;
  output.End();
  // With 10 announced, 4 body bytes leave the response incomplete and 10 complete it.
  complete_ =
      chunked_ || (announcedLength_ != kNoLength && bodyCounter_.Count() >= announcedLength_);
}
