/*
 * Builds the message text of each failure as the exception is constructed and hands it to the base
 * class. Values that a handler may ask for later, such as the status code, the byte limit or the
 * libcurl code, are kept as members beside the text, so nobody has to parse the message.
 */
#include "Shared/Portable/Vantreel/HTTP/Errors.h"

#include "Shared/Portable/Vantreel/HTTP/CurlErrorTexts.h"
#include "Shared/Portable/Vantreel/HTTP/MaskedRequestURL.h"
#include "Shared/Portable/Vantreel/Text/FormatText.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

MoreThanOneURLValue::MoreThanOneURLValue(UText<UTF8> parameterName)
    : NonDumpableExceptionPL(FormatText(
          OverridableFormat("More than one value exists for parameter \"{param}\" when only one "
                            "was expected.") +
          parameterName)) {}

// Status 404 with reason "Not Found" reads "Unexpected HTTP response: 404 Not Found".
UnexpectedHTTPResponse::UnexpectedHTTPResponse(std::int32_t statusCode, UText<UTF8> reason)
    : NonDumpableExceptionPL(FormatText("Unexpected HTTP response: {statusCode} {reasonPhrase}",
                                        FormatDecimal<Int32>(statusCode), reason)),
      statusCode_(statusCode),
      reason_(reason) {}

HTTPBodySizeLimitReached::HTTPBodySizeLimitReached()
    : NonDumpableExceptionPL(UText<UTF8>(
          "The request cannot be fulfilled because the maximum size for the HTTP body has been "
          "reached.")) {}

// The masked URL and the formatted limit are temporaries that live until JoinText has returned, so
// the pieces in the list stay valid while they are joined.
HTTPAnswerTooLarge::HTTPAnswerTooLarge(UText<UTF8> url, std::uint64_t limitBytes)
    : NonDumpableExceptionPL(JoinText({"The answer from ", MaskURLPassword(url).Text(),
                                       " passed its limit of ",
                                       FormatDecimal<UInt64>(limitBytes).Text(), " bytes"},
                                      "")),
      limitBytes_(limitBytes) {}

ParentURLNamesThisRelay::ParentURLNamesThisRelay(UText<UTF8> setting, UText<UTF8> url)
    : NonDumpableExceptionPL(JoinText(
          {kNoParentRelayText, ": ", setting, " names this relay (", url, ")"}, "")) {}

DialRefused::DialRefused(UText<UTF8> host, UText<UTF8> address)
    : NonDumpableExceptionPL(JoinText(
          {"The request to ", host, " was not sent: ", address, " may not be dialled"}, "")) {}

namespace curl {

// Leaves multiCode_ at 0, which marks the failure as a transfer's.
Error::Error(std::int32_t curlCode, UText<UTF8> errorBufferText)
    : NonDumpableExceptionPL(FormatCurlErrorText(curlCode, errorBufferText)), curlCode_(curlCode) {}

// Leaves curlCode_ at 0, and that is what makes Code() fall through to the multi code. The
// MultiCode wrapper selects this constructor, as a bare integer would not tell the two kinds of
// code apart.
Error::Error(MultiCode multiCode)
    : NonDumpableExceptionPL(FormatCurlMultiErrorText(multiCode.value)),
      multiCode_(multiCode.value) {}

// Looks at the transfer code alone: a failed multi-interface call has curlCode_ 0 and so gives
// false, as does a timeout (28).
bool Error::IsCallersOwnEnding() const noexcept {
  constexpr std::int32_t kWriteError = 23;         // CURLE_WRITE_ERROR
  constexpr std::int32_t kAbortedByCallback = 42;  // CURLE_ABORTED_BY_CALLBACK
  return curlCode_ == kWriteError || curlCode_ == kAbortedByCallback;
}

}  // namespace curl
