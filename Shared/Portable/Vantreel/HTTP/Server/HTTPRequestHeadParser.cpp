#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestHeadParser.h"

#include <algorithm>
#include <limits>

#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Exceptions/SetOnUnwind.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderSizeLimit.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestParameters.h"
#include "Shared/Portable/Vantreel/HTTP/Server/RequestTargetPath.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Text/TextSearch.h"
#include "Shared/Portable/Vantreel/Text/WordScan.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

// The methods the server serves; the record's method points at one of these texts.
constexpr UText<UTF8> kMethods[] = {"GET", kHeadMethod, "POST", "PUT", "DELETE", kConnectMethod};

constexpr std::int32_t kBadRequest = 400;
constexpr std::int32_t kRequestURITooLong = 414;
constexpr std::int32_t kNotImplemented = 501;

UText<UTF8> TextOf(const std::string& text, std::size_t begin, std::size_t end) {
  return UText<UTF8>(text.data() + begin, text.data() + end);
}

bool IsSameName(UText<UTF8> a, UText<UTF8> b) { return CompareTextIgnoringCase(a, b) == 0; }

}  // namespace

HTTPRequestHeadParser::HTTPRequestHeadParser(HTTPRequestParameters& request,
                                             std::uint32_t maxLineBytes)
    : request_(request), maxLineBytes_(maxLineBytes), lines_(*this) {
  lines_.Begin();
}

bool HTTPRequestHeadParser::Feed(ConstByteRange block) {
  if (done_) {
    return false;
  }
  const SetOnUnwind failed(done_);
  const std::uint64_t streamEnd = std::uint64_t{blockStart_} + block_.Length() + block.Length();
  if (streamEnd > std::numeric_limits<std::uint32_t>::max()) {
    throw RequiredValueWouldOverflow();
  }
  // The caller may have reused the last block's storage for this one: its last byte was kept when
  // it was fed.
  lastByteBefore_ = lastByteFed_;
  blockStart_ += static_cast<std::uint32_t>(block_.Length());
  block_ = block;
  if (!block.IsEmpty()) {
    lastByteFed_ = block.end[-1];
  }
  lines_.Write(block.begin, block.end);
  // The line maker holds a final LF back to see whether a CR pairs with it; an LF that ends the
  // blank line ends the head at once.
  if (!done_ && !block.IsEmpty() && block.end[-1] == '\n' && currentLine_.empty() &&
      lastBreakEnd_ + 1 == streamEnd) {
    LineBreak(streamEnd - 1, streamEnd);
  }
  return complete_;
}

void HTTPRequestHeadParser::Begin(std::uint64_t) {}

void HTTPRequestHeadParser::End(std::uint64_t) {}

void HTTPRequestHeadParser::Text(UText<UTF8> piece) {
  if (done_) {
    return;
  }
  if (crAwaitsLineFeed_) {
    throw HTTPRequestError(kBadRequest);
  }
  // The first offending byte decides, wherever the stream was cut: a control byte before the first
  // byte too many is a bad request, the byte too many (a control byte or not) a line too long.
  const std::size_t room = maxLineBytes_ - currentLine_.size();
  const std::size_t control =
      static_cast<std::size_t>(FindControlByte(piece.begin(), piece.end()) - piece.begin());
  if (control < piece.Length() && control < room) {
    throw HTTPRequestError(kBadRequest);
  }
  if (piece.Length() > room) {
    throw HTTPRequestError(kRequestURITooLong);
  }
  currentLine_.append(piece.begin(), piece.end());
}

char HTTPRequestHeadParser::StreamByte(std::uint64_t offset) const noexcept {
  return offset >= blockStart_ ? block_.begin[offset - blockStart_] : lastByteBefore_;
}

void HTTPRequestHeadParser::LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) {
  if (done_) {
    return;
  }
  // A CR ends no line alone: one that the next byte does not pair with an LF would end a field
  // where a reader of the same head that breaks lines at LF alone sees none ("X: a\rContent-Length:
  // 5"). The line maker reports a lone CR once the byte after it came, and an LF CR pair before
  // the byte after its CR came.
  const char first = StreamByte(breakStart);
  if ((crAwaitsLineFeed_ && first != '\n') || (first == '\r' && breakEnd - breakStart == 1)) {
    throw HTTPRequestError(kBadRequest);
  }
  crAwaitsLineFeed_ = first == '\n' && breakEnd - breakStart == 2;
  lastBreakEnd_ = breakEnd;
  if (!currentLine_.empty()) {
    if (!requestLineSeen_) {
      ParseRequestLine();
    } else {
      ParseHeaderLine();
    }
    currentLine_.clear();
    return;
  }
  EndHead(first == '\n' ? breakStart + 1 : breakEnd);
}

void HTTPRequestHeadParser::ParseRequestLine() {
  const std::size_t first = currentLine_.find(' ');
  if (first == std::string::npos) {
    throw HTTPRequestError(kBadRequest);
  }
  const UText<UTF8> method = TextOf(currentLine_, 0, first);
  const UText<UTF8>* known = nullptr;
  for (const UText<UTF8>& candidate : kMethods) {
    if (candidate == method) {
      known = &candidate;
    }
  }
  if (known == nullptr) {
    throw HTTPRequestError(kNotImplemented);
  }
  const std::size_t second = currentLine_.find(' ', first + 1);
  if (second == std::string::npos) {
    throw HTTPRequestError(kBadRequest);
  }
  request_.method_ = *known;
  request_.url_ = TextOf(currentLine_, first + 1, second);
  request_.targetPath_ = RequestTargetPath(request_.URL(), request_.normalisedPath_);
  request_.http10_ =
      TextOf(currentLine_, second + 1, currentLine_.size()) == UText<UTF8>("HTTP/1.0");
  requestLineSeen_ = true;
}

void HTTPRequestHeadParser::ParseHeaderLine() {
  if (currentLine_.front() == ' ' || currentLine_.front() == '\t') {
    pendingLine_ += currentLine_;
    pendingReserve_ = CheckHeaderSize(UText<UTF8>(pendingLine_), pendingReserve_);
    return;
  }
  if (!pendingLine_.empty()) {
    FlushHeaderLine();
  }
  pendingLine_.swap(currentLine_);
}

void HTTPRequestHeadParser::FlushHeaderLine() {
  const std::size_t colon = pendingLine_.find(':');
  if (colon == std::string::npos || colon == 0 || pendingLine_[colon - 1] == ' ' ||
      pendingLine_[colon - 1] == '\t') {
    throw HTTPRequestError(kBadRequest);
  }
  request_.headers_.Add(TextOf(pendingLine_, 0, colon),
                        TrimWhitespace(TextOf(pendingLine_, colon + 1, pendingLine_.size())));
  pendingLine_.clear();
  pendingReserve_ = 0;
}

void HTTPRequestHeadParser::EndHead(std::uint64_t breakEnd) {
  FlushHeaderLine();
  const HTTPHeaderMap& headers = request_.headers_;
  if (headers.Find("Transfer-Encoding") != headers.end()) {
    throw HTTPRequestError(kNotImplemented);
  }
  std::uint64_t length = 0;
  bool first = true;
  for (HTTPHeaderMap::ValueIterator it = headers.Find("Content-Length");
       it != headers.end() && IsSameName(it.Name(), "Content-Length"); ++it) {
    std::uint64_t value = 0;
    if (ParseDecimal<std::uint64_t>(it.Value(), value) != NumeralStatus::kValid ||
        (!first && value != length)) {
      throw HTTPRequestError(kBadRequest);
    }
    length = value;
    first = false;
  }
  request_.declaredBody_ = length;
  request_.asksToClose_ = TextEqualsIgnoringCase(headers.FindFirst("Connection"), "close");
  headEnd_ = static_cast<std::uint32_t>(breakEnd);
  complete_ = true;
  done_ = true;
}
