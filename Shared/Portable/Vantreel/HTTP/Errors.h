#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/DebuggableException.h"
#include "Shared/Portable/Vantreel/Text/ExceptionPL.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Failures of URLs and HTTP messages. A header set over the process-wide size limit raises a plain
// ExceptionPL "The maximun allowed size for HTTP headers has been reached."
// (HTTPHeaderSizeLimit.h); header values that are not numbers raise NotANumeral or NumeralTooLarge
// (Values/Errors.h).

// The base of the URLInfo accessor failures: a component that the URL text does not have.
class InvalidURLInfoUse : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
};
// URLInfo::Scheme or SchemeSpecificPart of a URL without a scheme.
class NoSchemeError : public InvalidURLInfoUse {
 public:
  NoSchemeError() : InvalidURLInfoUse(UText<UTF8>("URLInfo: Attempt to use missing Scheme.")) {}
};
// URLInfo::Authority of a URL without "//".
class NoAuthorityError : public InvalidURLInfoUse {
 public:
  NoAuthorityError()
      : InvalidURLInfoUse(UText<UTF8>("URLInfo: Attempt to use missing Authority.")) {}
};
// URLInfo::UserInfo of a URL without "@" in its authority.
class NoUserInfoError : public InvalidURLInfoUse {
 public:
  NoUserInfoError() : InvalidURLInfoUse(UText<UTF8>("URLInfo: Attempt to use missing UserInfo.")) {}
};
// URLInfo::Host of a URL without an authority.
class NoHostError : public InvalidURLInfoUse {
 public:
  NoHostError() : InvalidURLInfoUse(UText<UTF8>("URLInfo: Attempt to use missing Host.")) {}
};
// URLInfo::Port of a URL without a port, or with an empty one ("http://h:/").
class NoPortError : public InvalidURLInfoUse {
 public:
  NoPortError() : InvalidURLInfoUse(UText<UTF8>("URLInfo: Attempt to use missing Port.")) {}
};
// URLInfo::Port of a port that is not a decimal numeral up to 4294967295.
class InvalidPortNumber : public InvalidURLInfoUse {
 public:
  InvalidPortNumber() : InvalidURLInfoUse(UText<UTF8>("URLInfo: Invalid port number.")) {}
};
// URLInfo::Path of a URL without a path.
class NoPathError : public InvalidURLInfoUse {
 public:
  NoPathError() : InvalidURLInfoUse(UText<UTF8>("URLInfo: Attempt to use missing Path.")) {}
};
// URLInfo::Query of a URL without "?".
class NoQueryError : public InvalidURLInfoUse {
 public:
  NoQueryError() : InvalidURLInfoUse(UText<UTF8>("URLInfo: Attempt to use missing Query.")) {}
};
// URLInfo::Fragment of a URL without "#".
class NoFragmentError : public InvalidURLInfoUse {
 public:
  NoFragmentError() : InvalidURLInfoUse(UText<UTF8>("URLInfo: Attempt to use missing Fragment.")) {}
};
// FirstURLPathComponent or LastURLPathComponent of a path without a segment ("" or "/").
class NoSuchURLPathComponent : public DebuggableException {};

// URLBuilder::SetAuthority (or ResolveURL) given user information with a byte of 0x80 or above.
class URLEncodedDataNonAscii : public NonDumpableDebuggableException {};
// URLBuilder::SetPathText given a path with a byte of 0x80 or above.
class URLPathNonAscii : public NonDumpableDebuggableException {};
// CopyURLText given a text with a byte of 0x80 or above.
class URLNonAscii : public NonDumpableDebuggableException {};
// URLParameter::SingleValue of a parameter that has several values; the message names it.
class MoreThanOneURLValue : public NonDumpableExceptionPL {
 public:
  explicit MoreThanOneURLValue(UText<UTF8> parameterName);
};

// A head went past the process-wide header size limit (HTTPHeaderSizeLimit.h); still the
// ExceptionPL that the limit always raised, with its text.
class HTTPHeaderSizeLimitReached : public ExceptionPL {
 public:
  using ExceptionPL::ExceptionPL;
};

// A body collected in memory (UStringHTTPReceiver and others) grew past its size limit.
class HTTPBodySizeLimitReached : public NonDumpableExceptionPL {
 public:
  HTTPBodySizeLimitReached();
};

// The client refused an answer whose body would pass the request's answer limit
// (HTTPRequestOptions::answerLimitBytes), at the block that would pass it: "The answer from {url}
// passed its limit of {limit} bytes", the URL's password masked. An expected failure of the
// exchange, as a failed transfer is, but not libcurl's.
class HTTPAnswerTooLarge : public NonDumpableExceptionPL {
 public:
  HTTPAnswerTooLarge(UText<UTF8> url, std::uint64_t limitBytes);
  std::uint64_t LimitBytes() const noexcept { return limitBytes_; }

 private:
  std::uint64_t limitBytes_;
};

// ParseHTTPStatusCode given a line that does not begin with "HTTP/".
class NoHTTPStatusCode : public NonDumpableDebuggableException {};
// HTTPResponseWriter used before SetOutput.
class HTTPWriterOutputCannotBeNull : public DebuggableException {};
// A caller got a status it did not expect: "Unexpected HTTP response: {code} {reason}".
class UnexpectedHTTPResponse : public NonDumpableExceptionPL {
 public:
  UnexpectedHTTPResponse(std::int32_t statusCode, UText<UTF8> reason);
  std::int32_t StatusCode() const noexcept { return statusCode_; }
  UText<UTF8> Reason() const noexcept { return reason_; }

 private:
  std::int32_t statusCode_;
  CopiedUString<UTF8> reason_;
};

// The answer to a request that must go up the tree when no parent is configured (503), and the start
// of ParentURLNamesThisRelay's message.
inline constexpr UText<UTF8> kNoParentRelayText = "No parent relay is configured";

// A request up the tree whose URL names this relay itself (ParentLoopPolicy.h), refused before
// anything is sent: "No parent relay is configured: {setting} names this relay ({url})". An
// expected failure, but not the network's (no curl::Error): a road keeps its work for a parent to
// come, as its failure is the relay's settings.
class ParentURLNamesThisRelay : public NonDumpableExceptionPL {
 public:
  ParentURLNamesThisRelay(UText<UTF8> setting, UText<UTF8> url);
};

// A request whose every address its judge refused (HTTPRequestOptions::mayDial), so that nothing
// was sent: "The request to {host} was not sent: {address} may not be dialled". A failure of the
// request's road, not of the network (no curl::Error).
class DialRefused : public NonDumpableExceptionPL {
 public:
  DialRefused(UText<UTF8> host, UText<UTF8> address);
};

// Failures of the HTTP client over libcurl (HTTPRequestSender.h). Status codes are never failures
// of the client: callers that expect one raise UnexpectedHTTPResponse.
namespace curl {

// The code of a failed multi-interface call (CURLMcode), told apart from a transfer's CURLcode.
struct MultiCode {
  std::int32_t value;
};

// A transfer failed (CURLcode) or a multi-interface call failed (CURLMcode): "HTTP Error {code}:
// {error}" with libcurl's text of the code, followed by ": " and libcurl's own description of this
// failure when it gave one (CurlErrorTexts.h). An expected failure: the network, the peer or a stop
// ended the transfer.
class Error : public NonDumpableExceptionPL {
 public:
  Error(std::int32_t curlCode, UText<UTF8> errorBufferText);
  explicit Error(MultiCode multiCode);
  // The CURLcode when it is not 0, else the CURLMcode.
  std::int32_t Code() const noexcept { return curlCode_ != 0 ? curlCode_ : multiCode_; }
  std::int32_t CurlCode() const noexcept { return curlCode_; }
  std::int32_t CurlMultiCode() const noexcept { return multiCode_; }
  // Whether the caller ended the transfer, not the network or the server: its receiver refused
  // what came (libcurl's write error, 23) or it stopped (libcurl's abort by a callback, 42).
  bool IsCallersOwnEnding() const noexcept;

 private:
  std::int32_t curlCode_ = 0;
  std::int32_t multiCode_ = 0;
};

// libcurl gave no easy handle, no multi handle, no completion message of a finished transfer, or
// could not append a request header line.
class easy_init_Failed : public DebuggableException {};
class multi_init_Failed : public DebuggableException {};
class multi_info_read_Failed : public DebuggableException {};
class curl_slist_append_Failed : public DebuggableException {};

}  // namespace curl
