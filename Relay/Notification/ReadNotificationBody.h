#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/SharingPtr.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class DataReader;
class FailureAnswerTable;
class HTTPPlugInInterface;
class HTTPRequestParameters;
class HTTPResponse;
class JSONBodyShare;
class JSONValue;

// What one JSON body may make the relay hold: its text after inflating, and the values of the tree
// built from it (JSONParser::SetValueLimit), which bounds the tree's memory whatever the text.
struct JSONBodyLimits {
  std::uint64_t textBytes;
  std::uint64_t values;
};

// The bounds of the JSON requests the relay takes (mailbox requests, relay notifications, relay
// status documents): 1 MiB of text and a value for every 8 bytes of it, which the densest real
// request (a list of ComputerIDs) stays under and which holds a tree to some 12 MiB.
inline constexpr JSONBodyLimits kJSONRequestLimits{1 << 20, (1 << 20) / 8};

// The JSON body of a request from above: a relay notification POSTed to "notify", and the bodies
// of the mailbox and relay-status requests. The body is read as UTF-8 JSON (the parser's nesting
// cap holds), inflated first when the request's first "Content-Encoding" value is "deflate" in any
// letter case; "Content-Type" is not looked at.
// Size: neither the body as sent nor the text it inflates to may exceed the caller's text limit or
// the request's body limit (HTTPPlugInInterface::BodyLimit), whichever is
// smaller; a longer declared body is refused before a byte is read, an inflated text as soon as it
// passes the limit. Both raise HTTPBodySizeLimitReached ("The request cannot be fulfilled because
// the maximum size for the HTTP body has been reached."), and the caller's request ends with its
// connection closed. A document of more values than the caller's bound raises JSONTooManyValues
// (an InvalidJSON) at the value one too many, and what was built of it is freed before the call
// returns.
// Memory: the inflated text, every value of the tree and the record each object may become are
// charged to the caller's share of the relay's JSON body budget (JSONBodyShare: a value at
// JSONBodyBudget::kValueBytes, an object at kRecordBytes more) before they are passed on or made,
// so the bodies read at once hold no more than the budget; a body that cannot get its share raises
// JSONBodyBudgetSpent. The share must outlive the tree returned and the records made of it.
// Useful work: a body whose inflated text did not grow for HoldLedger::kUsefulWindow, or whose
// share another address's body took back, raises HoldEnded at its next read.
// Failures: NoJSONValue for an empty body, InvalidJSON (JSONNestingTooDeep and JSONTooManyValues
// among them) and DataOverflow from the parser, ZlibError for a broken or cut deflate stream,
// JSONBodyBudgetSpent, HoldEnded, and the interface's own (stop, time-out, a client gone).
// Threads: the request's thread.
SharingPtr<JSONValue> ReadNotificationBody(HTTPPlugInInterface& interface,
                                           const JSONBodyLimits& limits, JSONBodyShare& share);

// The head's refusal of the plug-ins that read their body so (their ServerPlugIn::IsBodyTooLarge
// and BodyTooLargeAnswer): the request declares a body longer than the limits' text, or than the
// server's body size limit when that is smaller; answered 413 with the text of
// HTTPBodySizeLimitReached, as every road refuses such a head, without agent status.
bool IsJSONBodyTooLarge(const HTTPRequestParameters& request, const JSONBodyLimits& limits);
HTTPResponse JSONBodyTooLargeAnswer();

// The same reading of a body that the caller already framed: every byte the reader gives, inflated
// when `deflated`, within the limits as given. For the request above and for tests.
SharingPtr<JSONValue> ReadNotificationBody(DataReader& body, bool deflated,
                                           const JSONBodyLimits& limits, JSONBodyShare& share);

// Registers the answers of a plug-in that reads its body so: 400 (the client's bad input) for a
// body that is no JSON document of the shape read, among them DataOverflow, which the parser
// raises for a number of more than 128 characters; 503 (busy) for JSONBodyBudgetSpent and
// HoldEnded. The rest keep the table's defaults (the interface's own failures and the size limit
// are expected ones already).
void RegisterJSONBodyFailures(FailureAnswerTable& failures);

// Whether a "Content-Encoding" value asks for inflating: "deflate" in any letter case.
bool IsDeflateEncoding(UText<UTF8> contentEncoding) noexcept;
