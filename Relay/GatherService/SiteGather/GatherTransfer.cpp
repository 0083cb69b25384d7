/*
 * Fetches a URL into a file and turns what goes wrong into the gather's own exceptions. GetURL
 * does the transfer: it checks the scheme, takes the request headers from the handler, and lets
 * the requester feed a receiver that serves the handler, the target and the optional copy. Its
 * catch clauses only note a reason and a code; removing the target and throwing follow in one
 * place after them. The other two entry points only change the URL, by adding a time parameter or
 * by replacing all that precedes the last segment, and then call GetURL.
 */
#include "Relay/GatherService/SiteGather/GatherTransfer.h"

#include <cstdint>
#include <exception>

#include "Relay/GatherService/SiteGather/Errors.h"
#include "Relay/GatherService/SiteGather/HeaderHandlerResponseReceiver.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/HTTP/MaskedRequestURL.h"
#include "Shared/Portable/Vantreel/HTTP/URLBuilder.h"
#include "Shared/Portable/Vantreel/HTTP/URLEncodedData.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

// Needs an authority as well as a scheme, so a relative URL or "http:name" without "//" is
// refused. This looks only at the URL as requested; redirects are left to the request options.
bool AllowedScheme(UText<UTF8> url) noexcept {
  const URLInfo info(url);
  if (!info.HasScheme() || !info.HasAuthority()) {
    return false;
  }
  const UText<UTF8> scheme = info.Scheme();
  return EqualIgnoringAsciiCase(scheme, "http") || EqualIgnoringAsciiCase(scheme, "https");
}

// "the answer passed its bound of {n} bytes": the gather's words for the requester's refusal of
// the block that would take the answer past the request's answer limit.
CopiedUString<UTF8> AnswerBoundText(const HTTPAnswerTooLarge& refusal) {
  return JoinText({"the answer passed its bound of ",
                   FormatDecimal<UInt64>(refusal.LimitBytes()).Text(), " bytes"},
                  "");
}

// The failure of a transfer of the URL: GatherCancelled while the stop event is set, else
// GatherURLFailure with the reason.
[[noreturn]] void Fail(UText<UTF8> url, const Event& stop, UText<UTF8> reason, std::int32_t code,
                       std::int32_t status = 0, bool tooLarge = false) {
  // A wait of 0 only polls the event. It comes first so that a transfer that failed because of the
  // stop is reported as cancelled and not as a fault of the URL.
  if (stop.Wait(0)) {
    throw GatherCancelled();
  }
  const CopiedUString<UTF8> message =
      JoinText({"GetURL failure on ", MaskURLPassword(url).Text(), ": ", reason}, "");
  // The exception for an answer that is too large carries only the message; the code and the
  // status are dropped on this path.
  if (tooLarge) {
    throw GatherAnswerTooLarge(message.Text());
  }
  throw GatherURLFailure(message.Text(), code, status);
}

// The description of the failure and whether it is the body's bound.
CopiedUString<UTF8> Describe(std::exception_ptr failure, bool& tooLarge) {
  // Throwing the stored failure again lets the catch clauses sort it by type and gives
  // DescribeCurrentException a current exception to describe. `tooLarge` is set here but not
  // cleared, so the caller must start it as false.
  try {
    std::rethrow_exception(failure);
  } catch (const GatherAnswerTooLarge& bound) {
    tooLarge = true;
    return CopiedUString<UTF8>(bound.Message());
  } catch (...) {
    return DescribeCurrentException();
  }
}

}  // namespace

void GetURL(UText<UTF8> url, const FileLocation& target, HeaderHandler& handler, const Event& stop,
            HTTPRequester& requester, const HTTPRequestOptions& options, std::uint64_t maxBodyBytes,
            VolumeRoom& room, std::uint64_t* bodyBytes, DataReceiver* bodyCopy) {
  // Checked before the receiver exists, so a refused scheme leaves a file already at the target as
  // it was.
  if (!AllowedScheme(url)) {
    Fail(url, stop, "URL scheme not allowed", 2);
  }
  HeaderHandlerResponseReceiver receiver(handler, target, room, bodyCopy);
  // The reason and code of a failure, decided inside the handlers, raised after the clean-up.
  CopiedUString<UTF8> reason;
  std::int32_t code = 0;
  std::int32_t status = 0;
  bool tooLarge = false;
  try {
    CopiedUString<UTF8> headerText;
    // Done inside the try, so that a failure to write or parse the headers is also reported as a
    // failure of this URL.
    handler.WriteRequestHeaders(headerText);
    const HTTPHeaderMap headers = HTTPHeaderMap::ReadFromMessage(headerText.Text());
    // The bound is the request's answer limit: every requester refuses the block that would pass
    // it before the receiver sees it (HTTPAnswerTooLarge).
    HTTPRequestOptions bounded = options;
    // Set on a copy, so the caller's options stay unchanged, and whatever answer limit they held
    // is replaced.
    bounded.bounds.answerLimitBytes = maxBodyBytes;
    requester.SendGetRequest(url, receiver, headers, nullptr, false, bounded);
    // Only this path writes `bodyBytes` and keeps the target. A status such as 404 arrives as a
    // normal return of the requester and not as an exception, so it is turned into a failure
    // below: reason "http failure code 404", code 22, status 404.
    if (receiver.Status() >= 200 && receiver.Status() <= 299) {
      if (bodyBytes != nullptr) {
        *bodyBytes = receiver.BodyBytes();
      }
      return;
    }
    status = receiver.Status();
    reason = JoinText({"http failure code ", FormatDecimal<Int32>(status).Text()}, "");
    code = 22;
  } catch (const HTTPAnswerTooLarge& refusal) {
    reason = AnswerBoundText(refusal);
    code = 2;
    tooLarge = true;
  } catch (const curl::Error& error) {
    // When the receiver could not take the body, curl's error is only a consequence of that. The
    // stored body failure names the real cause, such as a failed file write, so it goes before
    // curl's text and its code.
    if (const std::exception_ptr bodyFailure = receiver.BodyFailure()) {
      reason = Describe(bodyFailure, tooLarge);
      code = 2;
    } else {
      reason = DescribeCurrentException();
      code = error.CurlCode();
    }
  } catch (...) {
    // The same preference for the body's failure holds for exceptions of other types.
    const std::exception_ptr bodyFailure = receiver.BodyFailure();
    reason = bodyFailure ? Describe(bodyFailure, tooLarge) : DescribeCurrentException();
    code = 2;
  }
  // A transfer that failed before it opened the target must not delete a file that was there
  // already. The removal stands before Fail because Fail does not return.
  if (receiver.OpenedTarget()) {
    RemoveQuietly(target, QuietRemoval::kRetried);
  }
  Fail(url, stop, reason.Text(), code, status, tooLarge);
}

void GetURLWithTimeParameter(UText<UTF8> url, const FileLocation& target, HeaderHandler& handler,
                             const Event& stop, HTTPRequester& requester,
                             const HTTPRequestOptions& options, std::uint64_t maxBodyBytes,
                             VolumeRoom& room, std::uint64_t* bodyBytes) {
  // The clock counts microseconds and the division drops the fraction: 1700000000999999 gives
  // 1700000000.
  const std::int64_t seconds = CurrentTime() / kMicrosecondsPerSecond;
  URLBuilder builder{URLInfo(url)};
  URLEncodedData query = builder.EditQuery();
  AppendURLParameter(query, "Time", FormatDecimal<Int64>(seconds).Text());
  // The parameter was added to the separate query object; without this step the builder's text
  // would lack it.
  query.ApplyToURL();
  const CopiedUString<UTF8> timed = builder.ToText();
  GetURL(timed.Text(), target, handler, stop, requester, options, maxBodyBytes, room, bodyBytes);
}

void GetURLAtAddress(UText<UTF8> url, const FileLocation& target, UText<UTF8> addressOverride,
                     const Event& stop, HTTPRequester& requester, const HTTPRequestOptions& options,
                     std::uint64_t maxBodyBytes, VolumeRoom& room, DataReceiver* bodyCopy) {
  HeaderHandler handler;
  if (addressOverride.IsEmpty()) {
    GetURL(url, target, handler, stop, requester, options, maxBodyBytes, room, nullptr, bodyCopy);
    return;
  }
  // No slash is put between the parts, so the override must bring its own: "files/" and a URL
  // ending in "/a/b.cab" give "files/b.cab". The result passes GetURL's scheme check like any URL,
  // so the override also has to supply the scheme and host.
  const CopiedUString<UTF8> aimed = ConcatenateText(addressOverride, URLLastSegmentText(url).Text());
  GetURL(aimed.Text(), target, handler, stop, requester, options, maxBodyBytes, room, nullptr,
         bodyCopy);
}

CopiedUString<UTF8> URLLastSegmentText(UText<UTF8> url) {
  const char* start = url.end();
  // The test against the beginning comes first, so the byte before `start` is read only when there
  // is one; an empty text gives an empty result. The search goes by text alone, so a "/" inside a
  // query counts too: "a/b?p=c/d" gives "d".
  while (start != url.begin() && *(start - 1) != '/') {
    --start;
  }
  return CopiedUString<UTF8>(UText<UTF8>(start, url.end()));
}
