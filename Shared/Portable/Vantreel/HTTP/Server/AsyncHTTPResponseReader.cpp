/*
 * Composes a complete HTTP answer into one text at construction, then hands it out in pieces. Read
 * offers the writer what starts at position_ and moves position_ by what was taken, until it meets
 * the end of the text. The text is not changed after construction, which keeps that raw pointer
 * valid.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/AsyncHTTPResponseReader.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/HTTP/HTTPReasonPhrase.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

constexpr UText<UTF8> kLineEnd = "\r\n";

}  // namespace

AsyncHTTPResponseReader::AsyncHTTPResponseReader(const HTTPResponse& response,
                                                 UText<UTF8> headExtras, bool withBody) {
  text_.AppendText("HTTP/1.1 ");
  text_.AppendText(FormatDecimal(response.StatusCode()));
  text_.AppendText(" ");
  text_.AppendText(HTTPStatusLineReason(response.StatusCode()));
  text_.AppendText(kLineEnd);
  // These lines go in unaltered, so they must bring their own line ends, or the first header would
  // run on from them.
  text_.AppendText(headExtras);
  for (auto header = response.Headers().begin(); header != response.Headers().end(); ++header) {
    text_.AppendText(header.Name());
    text_.AppendText(": ");
    text_.AppendText(header.Value());
    text_.AppendText(kLineEnd);
  }
  if (response.Headers().Find("Content-Length") == response.Headers().end()) {
    text_.AppendText("Content-Length: ");
    text_.AppendText(FormatDecimal(static_cast<std::uint64_t>(response.Body().Length())));
    text_.AppendText(kLineEnd);
  }
  text_.AppendText(kLineEnd);
  if (withBody) {
    text_.AppendText(response.Body());
  }
  // Set after the last append, since growing the text may move it.
  position_ = text_.begin();
}

std::uint32_t AsyncHTTPResponseReader::Read(AsyncDataWriter& writer, std::uint32_t maxBytes) {
  const std::size_t left = static_cast<std::size_t>(text_.end() - position_);
  ConstByteRange offered(position_, position_ + std::min<std::size_t>(maxBytes, left));
  writer.Write(offered);
  // The writer moves offered.begin past what it took: offered 100 bytes and taking 60, it leaves
  // position_ 60 further on and 60 is returned; a full socket gives 0.
  const auto taken = static_cast<std::uint32_t>(offered.begin - position_);
  position_ = offered.begin;
  return taken;
}
