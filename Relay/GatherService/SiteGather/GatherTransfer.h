#pragma once
#include <cstdint>

#include "Relay/GatherService/SiteGather/HeaderHandler.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequestOptions.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"

class DataReceiver;
class VolumeRoom;

// The one transfer of every gather file: a GET of the URL through the requester with the handler's
// request headers (a "User-Agent" among them replaces the requester's own), the reply head handed
// to the handler and the body of a 2xx answer written into the target (created or truncated; an
// empty target: the body is only counted). Every body, whatever its status, is read only up to
// `maxBodyBytes`, which becomes the request's answer limit (the options' other bounds, the least
// rate among them, stay as given): the requester refuses the block that would pass it
// (HTTPAnswerTooLarge), which ends the transfer. Only http and https are fetched, redirects
// included (the options' allowedProtocols). Every URL in a message has its password masked
// (MaskURLPassword).
// Failures, each after a look at the stop event, which turns any of them into GatherCancelled:
// - a scheme other than http or https (ASCII case ignored), before any transfer: GatherURLFailure
//   "GetURL failure on {url}: URL scheme not allowed", code 2;
// - an answer outside 2xx: GatherURLFailure "GetURL failure on {url}: http failure code {status}",
//   code 22, with the status;
// - a body longer than `maxBodyBytes`: GatherAnswerTooLarge "GetURL failure on {url}: the answer
//   passed its bound of {maxBodyBytes} bytes", code 2;
// - a block of the body that the volume's room has no room for (RaiseGatherVolumeFull):
//   GatherAnswerTooLarge "GetURL failure on {url}: the volume of {target} would keep less than
//   its free-space margin", code 2;
// - a failed write of the target: GatherURLFailure "GetURL failure on {url}: {file error}", code 2;
// - curl::Error: "GetURL failure on {url}: {error}" with its CURLcode (0 for a multi-interface
//   failure); any other exception: the same text with code 2.
// On every failure a target file that was opened is deleted, so no cut-off file is left.
// `bodyBytes`, when given, receives the number of body bytes of a successful answer. `bodyCopy`,
// when given, also gets the body that goes into the target, as one stream (its failure ends the
// transfer as a failure of the transfer, code 2, or as libcurl's write error).
// Threads: the caller's; the stop event is only polled.
void GetURL(UText<UTF8> url, const FileLocation& target, HeaderHandler& handler, const Event& stop,
            HTTPRequester& requester, const HTTPRequestOptions& options, std::uint64_t maxBodyBytes,
            VolumeRoom& room, std::uint64_t* bodyBytes = nullptr, DataReceiver* bodyCopy = nullptr);

// GetURL on the URL with the query parameter "Time" (CurrentTime in whole seconds) appended to any
// query it has. A URL the builder cannot compose raises before any transfer.
void GetURLWithTimeParameter(UText<UTF8> url, const FileLocation& target, HeaderHandler& handler,
                             const Event& stop, HTTPRequester& requester,
                             const HTTPRequestOptions& options, std::uint64_t maxBodyBytes,
                             VolumeRoom& room, std::uint64_t* bodyBytes = nullptr);

// GetURL with a plain HeaderHandler (and the body copy) on the URL, or, when the override is not
// empty, on the override followed directly by URLLastSegmentText of the URL.
void GetURLAtAddress(UText<UTF8> url, const FileLocation& target, UText<UTF8> addressOverride,
                     const Event& stop, HTTPRequester& requester, const HTTPRequestOptions& options,
                     std::uint64_t maxBodyBytes, VolumeRoom& room,
                     DataReceiver* bodyCopy = nullptr);

// The text after the URL's last "/": the whole text without "/", empty when "/" ends it.
CopiedUString<UTF8> URLLastSegmentText(UText<UTF8> url);
