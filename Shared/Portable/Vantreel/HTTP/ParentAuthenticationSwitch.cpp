#include "Shared/Portable/Vantreel/HTTP/ParentAuthenticationSwitch.h"

#include <string>

#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPReasonPhrase.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/HeadersToResponse.h"
#include "Shared/Portable/Vantreel/HTTP/MaskedRequestURL.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"

namespace {

constexpr std::int32_t kForbidden = 403;
// libcurl's refusals of a server's certificate: the peer failed verification (51 in older
// libraries, 60 now), the CA file could not be used, the issuer check failed.
constexpr std::int32_t kVerificationCodes[] = {51, 60, 77, 83};
constexpr char kBackToPlainText[] =
    "; requests to the parent relay go over HTTP again until it asks for HTTPS";
constexpr char kAllowUnverifiedSetting[] =
    "_VYDRelay_HTTPRequester_AllowUnverifiedParentCertificate";

// The value of the authenticating header among an answer's header lines ("" when absent; the last
// one when repeated).
class AuthenticatingValue : public HTTPResponseReceiver {
 public:
  explicit AuthenticatingValue(UText<UTF8> headerText) {
    ReadHeaderTextIntoResponse(*this, headerText);
  }
  DataReceiver& Header(UText<UTF8> name) override {
    if (name == kAuthenticatingHeader) {
      return value_;
    }
    return IgnoreDataReceiver::Instance();
  }
  const std::string& Value() const noexcept { return text_; }

 private:
  std::string text_;
  StringReceiver value_{text_};
};

// The URL as a line shows it: without its query and fragment, its password masked.
std::string Shown(UText<UTF8> url) { return MaskedResourceURL(url).Text().StdString(); }

}  // namespace

ParentAuthenticationSwitch::ParentAuthenticationSwitch(bool switched) noexcept
    : switched_(switched) {}

void ParentAuthenticationSwitch::NoteAnswer(UText<UTF8> url, std::int32_t status,
                                            UText<UTF8> reason, UText<UTF8> headerText,
                                            bool verified) {
  const AuthenticatingValue authenticating(headerText);
  const bool notAuthenticating = authenticating.Value() == "false";
  if (verified) {
    said_.ForgetAll();
    if (notAuthenticating) {
      switched_.store(false);
      switchedByAnswer_.store(false);
    }
    return;
  }
  if (status != kForbidden || notAuthenticating) {
    return;
  }
  if (switched_.exchange(true)) {
    return;
  }
  switchedByAnswer_.store(true);
  if (said_.First(Line::kSwitch)) {
    const UText<UTF8> shownReason = reason.IsEmpty() ? HTTPReasonPhrase(status) : reason;
    LogLine(kCriticalChannel,
            UText<UTF8>("The parent relay at " + Shown(url) + " answered " +
                        std::to_string(status) + " " + shownReason.StdString() +
                        ": requests to the parent relay go over HTTPS from now on"));
  }
}

void ParentAuthenticationSwitch::NoteFailure(UText<UTF8> url, const std::exception& failure,
                                             bool switchedURL, const FileLocation& anchors,
                                             const FileLocation& expectedAnchors) noexcept {
  if (!IsExchangeFailure(failure)) {
    return;
  }
  const bool unverified = IsVerificationFailure(failure);
  try {
    // Only a switch that an answer over plain HTTP made is taken back; one the relay began with
    // stays, and so does a parent configured with "https".
    bool backToPlain = false;
    if (switchedURL && switchedByAnswer_.load()) {
      bool expected = true;
      backToPlain = switched_.compare_exchange_strong(expected, false);
      if (backToPlain) {
        switchedByAnswer_.store(false);
      }
    }
    if (!unverified) {
      // A parent that asked for HTTPS over plain HTTP and cannot be reached over it (a proxy's
      // refusal, another server or none at the port, a port that holds the hello): the failure's
      // own line names it; this one says the way back.
      if (backToPlain && said_.First(Line::kBackToPlain)) {
        LogLine(
            kCriticalChannel,
            UText<UTF8>("HTTPS to the parent relay at " + Shown(url) + " failed (" +
                        DescribeCurrentException().Text().StdString() + ")" + kBackToPlainText));
      }
      return;
    }
    if (!said_.First(Line::kUnverified)) {
      return;
    }
    std::string line = "Cannot verify the parent relay at " + Shown(url) + " (" +
                       DescribeCurrentException().Text().StdString() + "): ";
    if (!anchors.IsEmpty()) {
      line += "its certificate must chain to the deployment's CA certificate in " +
              anchors.Text().StdString() + " and name the parent, or set " +
              kAllowUnverifiedSetting + " to 1 to skip the check";
    } else {
      line += "without the deployment's CA certificate in " + expectedAnchors.Text().StdString() +
              " (a key exchange puts it there) it is checked against the system's certificates; "
              "put that file there, or set " +
              kAllowUnverifiedSetting + " to 1 to skip the check";
    }
    if (backToPlain) {
      line += kBackToPlainText;
    }
    LogLine(kCriticalChannel, UText<UTF8>(line));
  } catch (const std::exception&) {
    // The line is lost; the request's failure reaches its caller all the same.
  }
}

bool ParentAuthenticationSwitch::IsExchangeFailure(const std::exception& failure) noexcept {
  const auto* curl = dynamic_cast<const curl::Error*>(&failure);
  return curl != nullptr && !curl->IsCallersOwnEnding();
}

bool ParentAuthenticationSwitch::IsVerificationFailure(const std::exception& failure) noexcept {
  const auto* curl = dynamic_cast<const curl::Error*>(&failure);
  if (curl == nullptr) {
    return false;
  }
  for (const std::int32_t code : kVerificationCodes) {
    if (curl->CurlCode() == code) {
      return true;
    }
  }
  return false;
}
