/*
 * Builds answer records and plays a finished record into a response receiver. The text factories
 * build on one another: the status and busy answers start from the plain text answer and add one
 * header. SendHTTPResponse makes the receiver's calls in the fixed order of status, fields, body
 * and end.
 */
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"

#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/Data/WriteHeaderField.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPReasonPhrase.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

constexpr UText<UTF8> kContentType = "Content-Type";

// Only exactly 200 counts as success: 204 gives "0" as well.
UText<UTF8> AgentStatusValue(std::int32_t status) { return status == 200 ? "1" : "0"; }

}  // namespace

HTTPResponse MakeStatusResponse(std::int32_t status) {
  HTTPResponse response(status, UText<UTF8>());
  response.AddHeader(kAgentStatusHeader, AgentStatusValue(status));
  return response;
}

HTTPResponse MakeTextResponse(std::int32_t status, UText<UTF8> text) {
  HTTPResponse response(status, text);
  response.AddHeader(kContentType, "text/plain; charset=UTF-8");
  return response;
}

HTTPResponse MakeTextResponse(UText<UTF8> text) { return MakeTextResponse(200, text); }

HTTPResponse MakeTextStatusResponse(std::int32_t status, UText<UTF8> text) {
  HTTPResponse response = MakeTextResponse(status, text);
  response.AddHeader(kAgentStatusHeader, AgentStatusValue(status));
  return response;
}

void AddRetryAfter(HTTPResponse& response) {
  response.AddHeader(kRetryAfterHeader, kRetryAfterSeconds);
}

HTTPResponse MakeServerTooBusyResponse() {
  HTTPResponse response = MakeTextResponse(503, "Server too busy");
  AddRetryAfter(response);
  return response;
}

HTTPResponse MakeErrorPageResponse(std::int32_t status) {
  CopiedUString<UTF8> page("<!DOCTYPE html><html><head><title>Error</title></head><body><h1>");
  // Status 404 puts "404 -- " and its reason into the heading; a code without a known phrase
  // leaves nothing after the dashes.
  page.AppendText(FormatDecimal<Int32>(status));
  page.AppendText(" -- ");
  page.AppendText(HTTPReasonPhrase(status));
  page.AppendText("</h1></body></html>");
  HTTPResponse response(status, UText<UTF8>());
  // The page is handed over by move, which is why the record is first made with an empty body.
  response.SetBody(std::move(page));
  response.AddHeader(kContentType, "text/html; charset=UTF-8");
  return response;
}

void SendHTTPResponse(HTTPResponseReceiver& receiver, const HTTPResponse& response, bool withBody) {
  receiver.Status(response.StatusCode(), HTTPStatusLineReason(response.StatusCode()));
  WriteHeaderMap(response.Headers(), receiver);
  // A second length field must not go out, so the record's own one is kept. The field has to come
  // before Body, because HTTPResponseWriter settles the framing there and would otherwise choose
  // chunks.
  if (response.Headers().Find("Content-Length") == response.Headers().end()) {
    WriteHeaderField(receiver, "Content-Length",
                     FormatDecimal<UInt64>(response.Body().Length()).Text());
  }
  // Body ends the head; without the body nothing is written into it.
  DataReceiver& body = receiver.Body();
  // Body is called above even when nothing follows, since HTTPResponseWriter writes the blank line
  // after the fields in that call.
  if (withBody) {
    ReceiveWholeData(body, response.Body());
  }
  receiver.End();
}
