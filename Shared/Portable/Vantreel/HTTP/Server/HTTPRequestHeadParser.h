#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "Shared/Portable/Vantreel/Data/LineMaker.h"
#include "Shared/Portable/Vantreel/Data/LineReceiver.h"
#include "Shared/Portable/Vantreel/Text/ByteRange.h"

class HTTPRequestParameters;

// Reads the head of one HTTP request, given as a stream in blocks of any size, into a request
// record's method, URL, path and headers; the result and the failures do not depend on how the
// stream is cut into blocks. Lines end at LF or CR LF; a CR that is not followed by an LF is refused
// wherever it stands in the head. Empty lines before the request line are passed over. The blank
// line that ends the head ends at its LF, so a head whose last byte is that LF is complete at once,
// and a CR after it is the body's. The request line is a method, a blank, the target, a blank and
// the version "HTTP/1.0" or "HTTP/1.1" (a later "HTTP/1.x" is read as "HTTP/1.1"); the target's
// path is read in its normal form (RequestTargetPath.h). A header line is "name:value" with a name
// of token bytes; the value loses the whitespace at both ends; a line that begins with a blank or a
// TAB continues the field before it, whose value then holds it whole. A head may have no field at all. Fields go into the record's
// HTTPHeaderMap, under the process-wide header size limit. The record says whether a "Connection"
// field lists "close" among its options (any case, in any of its fields).
// Failures (the parser is then done and takes nothing more):
// - HTTPRequestError 400: a control byte other than HTAB (a NUL above all, which would cut a target
//   or a Host short where a C string is made of it) anywhere in a line, raised by the block that
//   brings it; a CR not followed by an LF (a reader that breaks lines at LF alone would read the
//   bytes after it as the same field, so the head would mean two things), raised by the block that
//   brings the byte after it; a request line that is not three words with one blank between each
//   (a TAB in it, an empty target), a method that is no token, a version that is not "HTTP/"
//   digit "." digit; a target whose path cannot be normalised; a header line without ":" or whose
//   name is not a token ("Content-Length : 5", "X Name: h"); a line beginning with white space
//   before the first field; more than one "Host" field, one whose value is not a host and perhaps
//   ":" and a port of digits, and none in an HTTP/1.1 request (looked at last, so that the refusals
//   of the fields come first); "Content-Length" values that are not all the same unsigned decimal
//   fitting 64 bits; empty lines before the request line beyond maxLineBytes. A host is a
//   registered name of unreserved bytes, sub-delimiters and "%" escapes of two hexadecimal digits
//   (an IPv4 address is one), or in brackets an IPv6 address without a zone or an IPvFuture
//   ("v" hexadecimal digits "." ...), as RFC 3986 writes them: "", "a b", "u@a", "a%zz", "[zz]",
//   "[1::2::3]" and "[fe80::1%25eth0]" are not.
// - HTTPRequestError 414: the request line longer than maxLineBytes; 431: a header or continuation
//   line longer than maxLineBytes. Raised by the block that brings the line's first byte too many
//   (unless a control byte came before it in the line).
// - HTTPRequestError 501: a method (a token) other than "GET", "HEAD", "POST", "PUT", "DELETE" or
//   "CONNECT" (exactly so, so "get" too); a "Transfer-Encoding" field, as chunked request bodies
//   are not read.
// - HTTPRequestError 505: a well-formed version of another major than HTTP/1 ("HTTP/2.0",
//   "HTTP/0.9").
// - The header size limit's ExceptionPL (HTTP/HTTPHeaderSizeLimit.h): a header line with its
//   continuations, or the header map, over the limit.
// - RequiredValueWouldOverflow: a head that runs past 4 GiB.
// A block fed is read during Feed only: the caller may reuse its storage for the next block.
// Ownership: borrows the record, which must outlive the parser. Threads: one at a time.
class HTTPRequestHeadParser : private LineReceiver {
 public:
  HTTPRequestHeadParser(HTTPRequestParameters& request, std::uint32_t maxLineBytes);
  HTTPRequestHeadParser(const HTTPRequestHeadParser&) = delete;
  HTTPRequestHeadParser& operator=(const HTTPRequestHeadParser&) = delete;

  // Parses the next block of the stream. True when the head ended inside this block
  // (HeadEndInBlock says where; the bytes after it are not parsed); false while it goes on, and for
  // any block after the head ended or a failure. Raises the failures above.
  bool Feed(ConstByteRange block);

  // The blank line that ends the head was read.
  bool IsComplete() const noexcept { return complete_; }
  // The head is complete or a failure was raised.
  bool IsDone() const noexcept { return done_; }
  // Offset of the head's end (the body's first byte) from the start of the last block fed.
  std::size_t HeadEndInBlock() const noexcept { return headEnd_ - blockStart_; }
  // Offset of the head's end from the start of the stream.
  std::uint32_t HeadEndOffset() const noexcept { return headEnd_; }
  // What its line buffers take on the heap (HeapBlockBytes; the record's fields are the record's).
  std::size_t HeldBytes() const noexcept;

 private:
  void Begin(std::uint64_t startOffset) override;
  void Text(UText<UTF8> piece) override;
  void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) override;
  void End(std::uint64_t totalLength) override;

  // The byte of the stream at the offset, which lies in the current block or is the last one of
  // the block before.
  char StreamByte(std::uint64_t offset) const noexcept;
  void ParseRequestLine();
  void ParseHeaderLine();
  void FlushHeaderLine();
  // The head has ended after the break: the last header line goes into the map and the fields that
  // the server refuses are refused.
  void EndHead(std::uint64_t breakEnd);

  HTTPRequestParameters& request_;
  const std::uint32_t maxLineBytes_;
  LineMaker lines_;
  std::string pendingLine_;
  // Storage reserved for the pending line by the header size limit's rule; 0 when it is empty.
  std::uint64_t pendingReserve_ = 0;
  std::string currentLine_;
  std::uint32_t blockStart_ = 0;
  ConstByteRange block_;
  // The last byte of the block before the current one, and of the last non-empty block fed.
  char lastByteBefore_ = 0;
  char lastByteFed_ = 0;
  std::uint64_t lastBreakEnd_ = 0;
  // The last break was LF CR: the next byte must be an LF.
  bool crAwaitsLineFeed_ = false;
  std::uint32_t headEnd_ = 0;
  // The "Host" fields so far, and whether a "Connection" field listed "close".
  std::uint32_t hosts_ = 0;
  bool asksToClose_ = false;
  bool requestLineSeen_ = false;
  bool complete_ = false;
  bool done_ = false;
};
