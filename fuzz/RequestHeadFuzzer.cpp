// A request head as a client sends it, read by the server's head parser in one block and again in
// blocks of a size the input chooses, every block read into the start of one reused buffer as the
// connection reads it: both readings give the same record or the same refusal, and a complete head
// holds only what the server serves (no control byte but HTAB in its target, names or values, and
// no CR without an LF after it, so every reader of the head cuts the same lines) and what HTTP/1.1
// allows: a request line of three words ending in "HTTP/1.0" or "HTTP/1.1", names of token bytes,
// at most one Host (in brackets an IPv6 address, as the address parser reads it too, or an
// IPvFuture), a path in its normal form, and a close asked exactly when a Connection field lists
// it. The input is a byte for the block size (1 to 64), a byte for the line limit (32 bytes per
// step, 0 for the default 262,144), a byte for the header size limit (64 bytes per step, 0 for
// none), then the stream.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderSizeLimit.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestHeadParser.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestParameters.h"
#include "Shared/Portable/Vantreel/HTTP/Server/RequestTargetPath.h"
#include "Shared/Portable/Vantreel/Text/ExceptionPL.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"
#include "fuzz/FuzzSupport.h"

namespace {

// What one reading of the stream gave.
struct Reading {
  int status = 0;        // the HTTPRequestError's status
  bool limited = false;  // refused by the header size limit
  bool complete = false;
  std::uint32_t headEnd = 0;
  std::string method;
  std::string url;
  std::string headers;  // every name and value in map order
  std::string path;     // the normal form of the target's path, "-" without one
  bool close = false;   // the head asks to close

  bool operator==(const Reading&) const = default;
};

bool HasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char byte) {
    const auto value = static_cast<unsigned char>(byte);
    return (value < 0x20 && byte != '\t') || value == 0x7F;
  });
}

bool IsTokenByte(char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= '0' && byte <= '9') || std::string_view("!#$%&'*+-.^_`|~").find(byte) !=
                                            std::string_view::npos;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& byte : lower) {
    byte = static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte);
  }
  return lower;
}

// The value lists "close" among its comma-separated options.
bool ListsClose(std::string_view value) {
  for (std::size_t start = 0;;) {
    const std::size_t comma = std::min(value.find(',', start), value.size());
    std::string_view item = value.substr(start, comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
      item.remove_prefix(1);
    }
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
      item.remove_suffix(1);
    }
    if (Lower(item) == "close") {
      return true;
    }
    if (comma == value.size()) {
      return false;
    }
    start = comma + 1;
  }
}

// A host taken in brackets is an IPv6 address the address parser reads as one, or an IPvFuture.
void CheckHost(std::string_view host) {
  if (host.front() != '[') {
    return;
  }
  const std::string_view literal = host.substr(1, host.find(']') - 1);
  if (literal.front() != 'v' && literal.front() != 'V') {
    const IPAddress address =
        IPAddress::Parse(UText<UTF8>(literal.data(), literal.data() + literal.size()));
    FUZZ_CHECK(address.IsValid() && address.IsIPv6() && address.Zone().IsEmpty());
  }
}

void CheckRequestLine(const HTTPRequestParameters& request, std::string_view stream) {
  const std::size_t start = stream.find_first_not_of("\r\n");
  std::string_view line = stream.substr(start, stream.find('\n', start) - start);
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  FUZZ_CHECK(std::count(line.begin(), line.end(), ' ') == 2);
  // Any HTTP/1 minor version: those after 1.1 are read as 1.1.
  FUZZ_CHECK(line.size() > 9 && line.substr(line.size() - 9, 8) == " HTTP/1." &&
             line.back() >= '0' && line.back() <= '9');
  FUZZ_CHECK(request.IsHTTP10() == line.ends_with(" HTTP/1.0"));
  if (const std::optional<UText<UTF8>> path = request.TargetPath()) {
    std::string normalised;
    const std::optional<UText<UTF8>> again = RequestTargetPath(*path, normalised);
    FUZZ_CHECK(again && again->begin() == path->begin() && again->end() == path->end());
  }
}

void CheckCompleteHead(const HTTPRequestParameters& request, std::string_view stream,
                       std::uint32_t headEnd) {
  CheckRequestLine(request, stream);
  const std::string method = request.Method().StdString();
  FUZZ_CHECK(method == "GET" || method == "HEAD" || method == "POST" || method == "PUT" ||
             method == "DELETE" || method == "CONNECT");
  FUZZ_CHECK(request.URL().View().find_first_of(" \r\n") == std::string_view::npos);
  FUZZ_CHECK(!HasControlByte(request.URL().View()));
  FUZZ_CHECK(headEnd <= stream.size());
  FUZZ_CHECK(stream[headEnd - 1] == '\n');
  for (std::size_t at = stream.find('\r'); at < headEnd; at = stream.find('\r', at + 1)) {
    FUZZ_CHECK(stream[at + 1] == '\n');
  }
  const HTTPHeaderMap& headers = request.Headers();
  FUZZ_CHECK(headers.Find("Transfer-Encoding") == headers.end());
  headers.ContentLength();  // never raises once the head was accepted
  std::size_t hosts = 0;
  bool close = false;
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    const std::string name = Lower(it.Name().View());
    hosts += name == "host" ? 1 : 0;
    if (name == "host") {
      // A host and perhaps a port: never empty, never a blank, user information or a path.
      FUZZ_CHECK(!it.Value().IsEmpty());
      FUZZ_CHECK(it.Value().View().find_first_of(" \t@/?#") == std::string_view::npos);
      CheckHost(it.Value().View());
    }
    close = close || (name == "connection" && ListsClose(it.Value().View()));
    FUZZ_CHECK(std::all_of(it.Name().begin(), it.Name().end(), IsTokenByte));
    FUZZ_CHECK(!it.Name().IsEmpty());
    FUZZ_CHECK(it.Name().View().find_first_of(":\r\n") == std::string_view::npos);
    FUZZ_CHECK(it.Name().View().back() != ' ' && it.Name().View().back() != '\t');
    FUZZ_CHECK(it.Value().View().find_first_of("\r\n") == std::string_view::npos);
    FUZZ_CHECK(!HasControlByte(it.Name().View()) && !HasControlByte(it.Value().View()));
  }
  FUZZ_CHECK(hosts == 1 || (hosts == 0 && request.IsHTTP10()));
  FUZZ_CHECK(request.AsksToClose() == close);
}

Reading Read(std::string_view stream, std::size_t blockBytes, std::uint32_t maxLineBytes) {
  Reading reading;
  HTTPRequestParameters request{AcceptedSocket()};
  HTTPRequestHeadParser parser(request, maxLineBytes);
  std::string buffer(std::min(blockBytes, stream.size()), '\0');
  try {
    for (std::size_t at = 0; at < stream.size() && !parser.IsDone(); at += blockBytes) {
      const std::string_view block = stream.substr(at, blockBytes);
      buffer.replace(0, block.size(), block);
      parser.Feed(ConstByteRange(buffer.data(), buffer.data() + block.size()));
    }
  } catch (const HTTPRequestError& error) {
    reading.status = error.Status();
    FUZZ_CHECK(reading.status == 400 || reading.status == 414 || reading.status == 431 ||
               reading.status == 501 || reading.status == 505);
  } catch (const ExceptionPL& error) {
    FUZZ_CHECK(error.Message() ==
               UText<UTF8>("The maximun allowed size for HTTP headers has been reached."));
    reading.limited = true;
  } catch (...) {
    FuzzUnexpectedException();
  }
  reading.complete = parser.IsComplete();
  FUZZ_CHECK(parser.IsDone() == (reading.complete || reading.status != 0 || reading.limited));
  if (reading.complete) {
    reading.headEnd = parser.HeadEndOffset();
    CheckCompleteHead(request, stream, reading.headEnd);
    reading.method = request.Method().StdString();
    reading.url = request.URL().StdString();
    reading.path = request.TargetPath() ? request.TargetPath()->StdString() : "-";
    reading.close = request.AsksToClose();
    for (auto it = request.Headers().begin(); it != request.Headers().end(); ++it) {
      reading.headers += it.Name().StdString() + '\0' + it.Value().StdString() + '\n';
    }
  }
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::size_t blockBytes = 1 + input.TakeByte() % 64;
  const std::uint8_t line = input.TakeByte();
  const std::uint32_t maxLineBytes = line == 0 ? 262144u : line * 32u;
  const std::uint8_t limit = input.TakeByte();
  SetHTTPHeaderSizeLimit(limit == 0 ? 0xFFFFFFFFu : limit * 64u);
  const std::string_view stream = input.Rest();

  const Reading whole = Read(stream, stream.size() + 1, maxLineBytes);
  const Reading pieces = Read(stream, blockBytes, maxLineBytes);
  FUZZ_CHECK(whole == pieces);
  return 0;
}
