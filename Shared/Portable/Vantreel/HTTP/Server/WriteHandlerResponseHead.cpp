/*
 * Assembles a complete answer head in one string, sends it and then the body through the
 * ClientWriter, and reports the outcome with Finish. The text/plain and text/html functions only
 * choose the content type and pass their arguments on to WriteHandlerResponseHead; the header-list
 * function first builds its text from the pairs. Each return is preceded by one Finish, so a
 * caller has only the result left to look at.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/WriteHandlerResponseHead.h"

#include "Shared/Portable/Vantreel/HTTP/Server/AnswerDateText.h"
#include "Shared/Portable/Vantreel/HTTP/Server/FindHeadLine.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPHeaderInserter.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPStatusText.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

bool WriteHandlerResponseHead(ClientWriter& writer, UText<UTF8> body, UText<UTF8> extraHead,
                              std::int32_t status, bool noStatusLine,
                              UText<UTF8> contentTypeLine, bool forceZero) {
  AutoUString<UTF8> head;
  head.Allocate(0, 512);
  if (!noStatusLine) {
    head.AppendText("HTTP/1.1 ");
    head.AppendText(FormatStatusLineCode(status));
    head.AppendText("\r\n");
    // A Date line in the extra head wins, so that the answer does not carry two.
    if (FindHeadLine(extraHead, "Date:").IsEmpty()) {
      const UText<UTF8> date = AnswerDateText(CurrentTime());
      if (!date.IsEmpty()) {
        head.AppendText("Date: ");
        head.AppendText(date);
        head.AppendText("\r\n");
      }
    }
  }
  if (writer.RequiresClose()) {
    head.AppendText("Connection: close\r\n");
  }
  head.AppendText("MIME-Version: 1.0\r\n");
  head.AppendText(contentTypeLine);
  // Copied as it stands: without a final CR LF, its last line would run into Cache-Control.
  head.AppendText(extraHead);
  head.AppendText(
      "Cache-Control: no-cache\r\nCache-Control: private\r\nExpires: 0\r\nPragma: no-cache\r\n");
  head.AppendText(kStrictTransportSecurityHeader);
  head.AppendText(": ");
  head.AppendText(kStrictTransportSecurityValue);
  head.AppendText("\r\nContent-Length: ");
  head.AppendText(FormatDecimal<UInt64>(body.Length()));
  // The Content-Length value still lacks its line end, so each branch starts with CR LF. A 5-byte
  // body with status 200 ends the head with "Content-Length: 5", "x-tarvok-itclient-status: 1" and
  // the blank line. forceZero is tested first and so overrides status 200.
  if (forceZero) {
    head.AppendText("\r\nx-tarvok-itclient-status: 0\r\n\r\n");
  } else if (status == 200) {
    head.AppendText("\r\nx-tarvok-itclient-status: 1\r\n\r\n");
  } else {
    head.AppendText("\r\n\r\n");
  }

  if (!writer.WriteAll(head.Text())) {
    writer.Finish(0, "Unable to WriteClient header");
    return false;
  }
  // An empty body skips the second write and still finishes as a success.
  if (!body.IsEmpty() && !writer.WriteAll(body)) {
    writer.Finish(0, "Unable to WriteClient body");
    return false;
  }
  writer.Finish(status, body);
  return true;
}

bool WriteTextPlainResponse(ClientWriter& writer, UText<UTF8> body, std::int32_t status,
                            bool noStatusLine, bool forceZero) {
  return WriteHandlerResponseHead(writer, body, UText<UTF8>(), status, noStatusLine,
                                  kTextPlainContentType, forceZero);
}

bool WriteTextPlainResponseWithHead(ClientWriter& writer, UText<UTF8> body, UText<UTF8> extraHead,
                                    std::int32_t status, bool noStatusLine, bool forceZero) {
  return WriteHandlerResponseHead(writer, body, extraHead, status, noStatusLine,
                                  kTextPlainContentType, forceZero);
}

bool WriteTextHtmlResponse(ClientWriter& writer, UText<UTF8> body, UText<UTF8> extraHead,
                           std::int32_t status, bool noStatusLine) {
  return WriteHandlerResponseHead(writer, body, extraHead, status, noStatusLine,
                                  kTextHtmlContentType, false);
}

bool WriteHeaderListResponse(ClientWriter& writer, std::span<const HeadLinePair> lines) {
  AutoUString<UTF8> text;
  for (const HeadLinePair& line : lines) {
    text.AppendText(line.first);
    text.AppendText(": ");
    text.AppendText(line.second);
    text.AppendText("\r\n");
  }
  // The same text serves as body and extra head: the pairs A, 1 and B, 2 give two lines of 6 bytes
  // each, so Content-Length is 12. A pair named "Date" also suppresses the generated Date line.
  return WriteTextPlainResponseWithHead(writer, text, text, 200);
}
