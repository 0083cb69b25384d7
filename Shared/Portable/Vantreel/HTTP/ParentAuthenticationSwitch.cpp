#include "Shared/Portable/Vantreel/HTTP/ParentAuthenticationSwitch.h"

#include <openssl/x509_vfy.h>

#include <string>
#include <string_view>

#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPReasonPhrase.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/HeadersToResponse.h"
#include "Shared/Portable/Vantreel/HTTP/MaskedRequestURL.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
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

constexpr std::string_view kSkipTheCheck = " to 1 to skip the check";

// Whether the verification error says that the chain does not lead to a trusted certificate.
bool IsUntrustedChain(int error) {
  switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return true;
    default:
      return false;
  }
}

// What would let the relay verify a parent at `host` whose certificate was refused so, the
// request's trust anchors being `anchors` (empty: the system's certificates), whose place is
// `expected`: the remedy that can work for the certificate the parent showed, with the setting
// that skips the check.
std::string Remedy(const RefusedServerCertificate& refused, UText<UTF8> host,
                   const FileLocation& anchors, const FileLocation& expected) {
  const std::string setting =
      "set " + std::string(kAllowUnverifiedSetting) + std::string(kSkipTheCheck);
  const std::string certificate = "its certificate \"" + refused.subject + "\"";
  const std::string hostText = host.StdString();
  const std::string anchorsText = anchors.Text().StdString();
  if (refused.refused) {
    if (refused.error == X509_V_ERR_CERT_HAS_EXPIRED) {
      return certificate + " has expired: give the parent a new one, or " + setting;
    }
    if (refused.error == X509_V_ERR_CERT_NOT_YET_VALID) {
      return certificate + " is not valid yet (is this machine's clock right?): give the parent " +
             "one that is, or " + setting;
    }
    if (refused.selfSigned && !refused.namesHosts) {
      // No trust anchor makes such a certificate the parent's: the leaf must name the parent.
      return certificate + " is one the parent made for itself (self-signed, naming no host), " +
             "which no trust anchor makes the parent's: " + setting +
             ", or give the parent a certificate of its own (its "
             "_VYDRelay_HTTPServer_SSLCertificateFilePath) that names " +
             hostText + ", issued by the deployment's CA (" + expected.Text().StdString() + ")";
    }
    if (refused.error == X509_V_ERR_HOSTNAME_MISMATCH ||
        refused.error == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      return certificate + " does not name " + hostText +
             ": give the parent a certificate that names it, or name the parent by a host its " +
             "certificate names, or " + setting;
    }
    if (refused.selfSigned && IsUntrustedChain(refused.error)) {
      return certificate + " is self-signed: trust the parent's own certificate by adding it to " +
             (anchors.IsEmpty() ? std::string("this machine's trusted certificates")
                                : anchorsText + " after the CA certificate there") +
             ", or " + setting;
    }
    if (IsUntrustedChain(refused.error) && !anchors.IsEmpty()) {
      return certificate + " was issued by \"" + refused.issuer +
             "\", not by the deployment's CA certificate in " + anchorsText +
             ": give the parent a certificate of that CA that names it, or " + setting;
    }
  }
  if (!anchors.IsEmpty()) {
    return "its certificate must chain to the deployment's CA certificate in " + anchorsText +
           " and name the parent, or " + setting;
  }
  const std::string withoutAnchors =
      "without the deployment's CA certificate in " + expected.Text().StdString() +
      " (a key exchange puts it there) it is checked against the system's certificates; put that "
      "file there, or " +
      setting;
  if (refused.refused && !refused.issuer.empty()) {
    return certificate + " was issued by \"" + refused.issuer + "\", and " + withoutAnchors;
  }
  return withoutAnchors;
}

// What the remedy of an unverified parent changes: the trust-anchor file and the parent's
// certificate.
ParentAuthenticationSwitch::Situation SituationOf(const FileLocation& anchors,
                                                  const RefusedServerCertificate& refused) {
  ParentAuthenticationSwitch::Situation situation;
  FileItem file;
  if (!anchors.IsEmpty() && file.Find(anchors)) {
    situation.anchorsThere = true;
    situation.anchorsSize = file.Size();
    situation.anchorsWritten = file.LastWriteTime();
  }
  situation.fingerprint = refused.fingerprint;
  return situation;
}

// How the trust-anchor file changed between the two; empty when it did not.
std::string AnchorsChange(const ParentAuthenticationSwitch::Situation& before,
                          const ParentAuthenticationSwitch::Situation& now,
                          const FileLocation& anchors) {
  const std::string file = anchors.Text().StdString();
  if (before.anchorsThere != now.anchorsThere) {
    return file + (now.anchorsThere ? " appeared" : " was removed");
  }
  if (before.anchorsSize != now.anchorsSize || before.anchorsWritten != now.anchorsWritten) {
    return file + " changed";
  }
  return std::string();
}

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
    situation_.Lock()->reset();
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
                                             const FileLocation& expectedAnchors,
                                             const RefusedServerCertificate& refused) noexcept {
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
    const Situation now = SituationOf(expectedAnchors, refused);
    std::string changed;
    if (said_.First(Line::kUnverified)) {
      *situation_.Lock() = now;
      certificatesSaid_.ForgetAll();
      certificatesSaid_.First(now.fingerprint);
    } else {
      const auto said = situation_.Lock();
      if (!said->has_value() || **said == now) {
        return;
      }
      changed = AnchorsChange(**said, now, expectedAnchors);
      // A certificate the parent showed is said once: a parent that shows ever new ones (or a
      // few in turn) says no more than the first kCertificatesSaid of them.
      const bool newCertificate = certificatesSaid_.First(now.fingerprint);
      *said = now;
      if (changed.empty()) {
        if (!newCertificate) {
          return;
        }
        changed = "the parent's certificate changed";
      }
    }
    std::string line = (changed.empty() ? "Cannot verify the parent relay at " + Shown(url)
                                        : "Still cannot verify the parent relay at " + Shown(url) +
                                              " after " + changed) +
                       " (" + DescribeCurrentException().Text().StdString() +
                       "): " + Remedy(refused, URLInfo(url).Host(), anchors, expectedAnchors);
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
