#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestHeadParser.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Exceptions/SetOnUnwind.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderSizeLimit.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestParameters.h"
#include "Shared/Portable/Vantreel/HTTP/Server/RequestTargetPath.h"
#include "Shared/Portable/Vantreel/HTTP/URLCharacterClasses.h"
#include "Shared/Portable/Vantreel/Platform/HeapThresholds.h"
#include "Shared/Portable/Vantreel/Text/CharacterClass.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Text/TextSearch.h"
#include "Shared/Portable/Vantreel/Text/WordScan.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

// The methods the server serves; the record's method points at one of these texts.
constexpr UText<UTF8> kMethods[] = {"GET", kHeadMethod, "POST", "PUT", "DELETE", kConnectMethod};

constexpr std::int32_t kBadRequest = 400;
constexpr std::int32_t kRequestURITooLong = 414;
constexpr std::int32_t kHeaderFieldsTooLarge = 431;
constexpr std::int32_t kNotImplemented = 501;
constexpr std::int32_t kVersionNotSupported = 505;

// The bytes of a method and of a field name.
constexpr CharacterClass kTokenBytes = [] {
  CharacterClass token;
  token.Add('A', 'Z').Add('a', 'z').Add('0', '9');
  for (const char byte : std::string_view("!#$%&'*+-.^_`|~")) {
    token.Add(byte);
  }
  return token;
}();

// The bytes of a host's registered name besides its escapes: unreserved bytes and sub-delimiters.
constexpr CharacterClass kRegisteredNameBytes = [] {
  CharacterClass name = URLUnreservedChars();
  for (const char byte : std::string_view("!$&'()*+,;=")) {
    name.Add(byte);
  }
  return name;
}();
// The bytes of an IPvFuture literal after its version and ".".
constexpr CharacterClass kFutureLiteralBytes = [] {
  CharacterClass literal = kRegisteredNameBytes;
  literal.Add(':');
  return literal;
}();
constexpr CharacterClass kHexDigits = [] {
  CharacterClass hex;
  hex.Add('0', '9').Add('a', 'f').Add('A', 'F');
  return hex;
}();

bool IsToken(UText<UTF8> text) {
  return !text.IsEmpty() &&
         std::all_of(text.begin(), text.end(), [](char byte) { return kTokenBytes.Contains(byte); });
}

// "HTTP/" followed by a digit, ".", a digit.
bool IsVersion(UText<UTF8> text) {
  const std::string_view view = text.View();
  const auto isDigit = [](char byte) { return byte >= '0' && byte <= '9'; };
  return view.size() == 8 && view.substr(0, 5) == "HTTP/" && isDigit(view[5]) && view[6] == '.' &&
         isDigit(view[7]);
}

bool AreAll(std::string_view text, const CharacterClass& bytes) {
  return std::all_of(text.begin(), text.end(), [&](char byte) { return bytes.Contains(byte); });
}

bool IsDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char byte) { return byte >= '0' && byte <= '9'; });
}

// A registered name: unreserved bytes, sub-delimiters and escapes of two hexadecimal digits; not
// empty here, as a request names its host.
bool IsRegisteredName(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '%') {
      if (at + 2 >= text.size() || !kHexDigits.Contains(text[at + 1]) ||
          !kHexDigits.Contains(text[at + 2])) {
        return false;
      }
      at += 2;
    } else if (!kRegisteredNameBytes.Contains(text[at])) {
      return false;
    }
  }
  return !text.empty();
}

// Four decimal octets of up to 255, each without a leading zero.
bool IsIPv4AddressText(std::string_view text) {
  for (int octet = 0; octet < 4; ++octet) {
    const std::size_t end = std::min(text.find('.'), text.size());
    const std::string_view digits = text.substr(0, end);
    if (digits.empty() || digits.size() > 3 || !IsDigits(digits) ||
        (digits.size() > 1 && digits.front() == '0') ||
        (digits.size() == 3 && digits > std::string_view("255"))) {
      return false;
    }
    if (octet < 3 && end == text.size()) {
      return false;
    }
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return text.empty();
}

// The pieces of an IPv6 address on one side of "::": groups of one to four hexadecimal digits
// separated by single ":", the last of the address perhaps an IPv4 address, counting two. Adds
// their count to `pieces`; false for anything else. An empty side has none.
bool CountIPv6Pieces(std::string_view side, bool endsTheAddress, int& pieces) {
  if (side.empty()) {
    return true;
  }
  for (;;) {
    const std::size_t colon = std::min(side.find(':'), side.size());
    const std::string_view group = side.substr(0, colon);
    if (colon == side.size() && endsTheAddress && group.find('.') != std::string_view::npos) {
      pieces += 2;
      return IsIPv4AddressText(group);
    }
    if (group.empty() || group.size() > 4 || !AreAll(group, kHexDigits)) {
      return false;
    }
    ++pieces;
    if (colon == side.size()) {
      return true;
    }
    side.remove_prefix(colon + 1);
  }
}

// An IPv6 address as a URI writes it (no zone): eight pieces, or at most seven around one "::".
bool IsIPv6AddressText(std::string_view text) {
  const std::size_t gap = text.find("::");
  int pieces = 0;
  if (gap == std::string_view::npos) {
    return CountIPv6Pieces(text, true, pieces) && pieces == 8;
  }
  return CountIPv6Pieces(text.substr(0, gap), false, pieces) &&
         CountIPv6Pieces(text.substr(gap + 2), true, pieces) && pieces <= 7;
}

// "v", hexadecimal digits, ".", then unreserved bytes, sub-delimiters and ":" (any case of "v").
bool IsIPvFutureText(std::string_view text) {
  const std::size_t dot = text.find('.');
  return text.size() > 1 && (text.front() == 'v' || text.front() == 'V') &&
         dot != std::string_view::npos && dot > 1 && AreAll(text.substr(1, dot - 1), kHexDigits) &&
         dot + 1 < text.size() && AreAll(text.substr(dot + 1), kFutureLiteralBytes);
}

// A "Host" value as a URI's authority gives it, without user information: a registered name (an
// IPv4 address is one), or an IPv6 address or IPvFuture in brackets, then perhaps ":" and a port of
// digits.
bool IsHostAndPort(std::string_view value) {
  std::size_t hostEnd = 0;
  if (!value.empty() && value.front() == '[') {
    hostEnd = value.find(']');
    if (hostEnd == std::string_view::npos) {
      return false;
    }
    const std::string_view literal = value.substr(1, hostEnd - 1);
    if (!IsIPv6AddressText(literal) && !IsIPvFutureText(literal)) {
      return false;
    }
    ++hostEnd;
  } else {
    hostEnd = std::min(value.find(':'), value.size());
    if (!IsRegisteredName(value.substr(0, hostEnd))) {
      return false;
    }
  }
  const std::string_view rest = value.substr(hostEnd);
  return rest.empty() || (rest.front() == ':' && IsDigits(rest.substr(1)));
}

UText<UTF8> TextOf(const std::string& text, std::size_t begin, std::size_t end) {
  return UText<UTF8>(text.data() + begin, text.data() + end);
}

bool IsSameName(UText<UTF8> a, UText<UTF8> b) { return CompareTextIgnoringCase(a, b) == 0; }

// The value, a comma-separated list of options, holds "close" (ASCII case ignored).
bool ListsClose(UText<UTF8> value) {
  std::string_view rest = value.View();
  for (;;) {
    const std::size_t comma = std::min(rest.find(','), rest.size());
    const std::string_view item = rest.substr(0, comma);
    if (TextEqualsIgnoringCase(TrimWhitespace(UText<UTF8>(item.data(), item.data() + item.size())),
                               "close")) {
      return true;
    }
    if (comma == rest.size()) {
      return false;
    }
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

HTTPRequestHeadParser::HTTPRequestHeadParser(HTTPRequestParameters& request,
                                             std::uint32_t maxLineBytes)
    : request_(request), maxLineBytes_(maxLineBytes), lines_(*this) {
  lines_.Begin();
}

std::size_t HTTPRequestHeadParser::HeldBytes() const noexcept {
  // A string's text beyond its inline room (15 bytes) is one block with its terminator.
  const auto heap = [](const std::string& line) {
    return line.capacity() > 15 ? HeapBlockBytes(line.capacity() + 1) : 0;
  };
  return heap(currentLine_) + heap(pendingLine_);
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
  if (!done_ && requestLineSeen_ && !block.IsEmpty() && block.end[-1] == '\n' &&
      currentLine_.empty() && lastBreakEnd_ + 1 == streamEnd) {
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
  // byte too many is a bad request, the byte too many (a control byte or not) a line too long: the
  // request line's a target too long, a header line's a field too large.
  const std::size_t room = maxLineBytes_ - currentLine_.size();
  const std::size_t control =
      static_cast<std::size_t>(FindControlByte(piece.begin(), piece.end()) - piece.begin());
  if (control < piece.Length() && control < room) {
    throw HTTPRequestError(kBadRequest);
  }
  if (piece.Length() > room) {
    throw HTTPRequestError(requestLineSeen_ ? kHeaderFieldsTooLarge : kRequestURITooLong);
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
  if (!requestLineSeen_) {
    // Empty lines before the request line are passed over, as many as the line limit holds.
    if (breakEnd > maxLineBytes_) {
      throw HTTPRequestError(kBadRequest);
    }
    return;
  }
  EndHead(first == '\n' ? breakStart + 1 : breakEnd);
}

void HTTPRequestHeadParser::ParseRequestLine() {
  // Three words, one blank between each, and no other white space: a reader that cuts at any
  // white space reads the same words.
  const std::size_t first = currentLine_.find(' ');
  const std::size_t second = first == std::string::npos ? first : currentLine_.find(' ', first + 1);
  if (second == std::string::npos || currentLine_.find(' ', second + 1) != std::string::npos ||
      currentLine_.find('\t') != std::string::npos || second == first + 1) {
    throw HTTPRequestError(kBadRequest);
  }
  const UText<UTF8> method = TextOf(currentLine_, 0, first);
  const UText<UTF8> version = TextOf(currentLine_, second + 1, currentLine_.size());
  if (!IsToken(method) || !IsVersion(version)) {
    throw HTTPRequestError(kBadRequest);
  }
  // A later minor version of HTTP/1 is read as the highest one the server speaks, 1.1.
  const bool http10 = version == UText<UTF8>("HTTP/1.0");
  if (version.View()[5] != '1') {
    throw HTTPRequestError(kVersionNotSupported);
  }
  const UText<UTF8>* known = nullptr;
  for (const UText<UTF8>& candidate : kMethods) {
    if (candidate == method) {
      known = &candidate;
    }
  }
  if (known == nullptr) {
    throw HTTPRequestError(kNotImplemented);
  }
  request_.method_ = *known;
  request_.url_ = TextOf(currentLine_, first + 1, second);
  request_.targetPath_ = RequestTargetPath(request_.URL(), request_.normalisedPath_);
  request_.http10_ = http10;
  requestLineSeen_ = true;
}

void HTTPRequestHeadParser::ParseHeaderLine() {
  if (currentLine_.front() == ' ' || currentLine_.front() == '\t') {
    if (pendingLine_.empty()) {
      // White space before the first field: no field for it to continue.
      throw HTTPRequestError(kBadRequest);
    }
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
  if (colon == std::string::npos || !IsToken(TextOf(pendingLine_, 0, colon))) {
    throw HTTPRequestError(kBadRequest);
  }
  const UText<UTF8> name = TextOf(pendingLine_, 0, colon);
  const UText<UTF8> value = TrimWhitespace(TextOf(pendingLine_, colon + 1, pendingLine_.size()));
  // Read here, as each field comes, rather than looked up in the map once the head ended.
  if (TextEqualsIgnoringCase(name, "Host") && (++hosts_ > 1 || !IsHostAndPort(value.View()))) {
    throw HTTPRequestError(kBadRequest);
  }
  if (TextEqualsIgnoringCase(name, "Connection") && ListsClose(value)) {
    asksToClose_ = true;
  }
  request_.headers_.Add(name, value);
  pendingLine_.clear();
  pendingReserve_ = 0;
}

void HTTPRequestHeadParser::EndHead(std::uint64_t breakEnd) {
  if (!pendingLine_.empty()) {
    FlushHeaderLine();
  }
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
  if (hosts_ == 0 && !request_.http10_) {
    // An HTTP/1.1 request names its host.
    throw HTTPRequestError(kBadRequest);
  }
  request_.declaredBody_ = length;
  request_.asksToClose_ = asksToClose_;
  headEnd_ = static_cast<std::uint32_t>(breakEnd);
  complete_ = true;
  done_ = true;
}
