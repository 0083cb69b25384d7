#pragma once
#include <cstdint>
#include <span>

#include "Shared/Portable/Vantreel/Data/Pair.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ClientWriter.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Whole answers with a fixed head that forbids caching, written through a ClientWriter by the
// plug-ins that do not use answer records. The head, written in one WriteAll, is:
//   "HTTP/1.1 {FormatStatusLineCode}\r\n" and "Date: {AnswerDateText}\r\n", both left out with
//     noStatusLine; the Date line is also left out when the extra head has a line "Date:" (exactly
//     so, FindHeadLine) or the clock cannot be shown;
//   "Connection: close\r\n" when the writer requires the close (ClientWriter::RequiresClose);
//   "MIME-Version: 1.0\r\n", the content-type line, the extra head text as given (each of its
//     lines ended by CR LF);
//   "Cache-Control: no-cache", "Cache-Control: private", "Expires: 0", "Pragma: no-cache",
//     "Strict-Transport-Security: max-age=31536000; includeSubDomains" and "Content-Length:
//     {body bytes}", each ended by CR LF;
//   "x-tarvok-itclient-status: 0\r\n" with forceZero, else "x-tarvok-itclient-status: 1\r\n" for
//     status 200; then "\r\n".
// Then the body in one WriteAll when it is not empty, and Finish(status, body); the result is
// true. A refused write calls Finish(0, "Unable to WriteClient header") or Finish(0, "Unable to
// WriteClient body") and returns false. Nothing is raised for a refused write; the server's stop
// request passes through. Threads: the request's thread.

inline constexpr UText<UTF8> kTextPlainContentType = "Content-Type: text/plain\r\n";
inline constexpr UText<UTF8> kTextHtmlContentType = "Content-Type: text/html\r\n";

bool WriteHandlerResponseHead(ClientWriter& writer, UText<UTF8> body, UText<UTF8> extraHead,
                              std::int32_t status, bool noStatusLine,
                              UText<UTF8> contentTypeLine, bool forceZero);

// "Content-Type: text/plain" without extra head.
bool WriteTextPlainResponse(ClientWriter& writer, UText<UTF8> body, std::int32_t status,
                            bool noStatusLine = false, bool forceZero = false);
// "Content-Type: text/plain" with extra head lines.
bool WriteTextPlainResponseWithHead(ClientWriter& writer, UText<UTF8> body, UText<UTF8> extraHead,
                                    std::int32_t status, bool noStatusLine = false,
                                    bool forceZero = false);
// "Content-Type: text/html", never forcing the status header to 0.
bool WriteTextHtmlResponse(ClientWriter& writer, UText<UTF8> body, UText<UTF8> extraHead,
                           std::int32_t status, bool noStatusLine = false);

using HeadLinePair = Pair<UText<UTF8>, UText<UTF8>>;
// A 200 text/plain answer whose extra head and body are both the lines "{name}: {value}\r\n" of
// the pairs in order.
bool WriteHeaderListResponse(ClientWriter& writer, std::span<const HeadLinePair> lines);
