#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/OpenSSL/ClientTLSContext.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Threads/MutexGuarded.h"
#include "Shared/Portable/Vantreel/Threads/SaidOnce.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

// Whether the relay's requests to its parent server go over HTTPS because the parent asked for it,
// and what the relay says about it. The parent asks with a 403 that does not say, in the same
// answer, that it authenticates nobody ("x-tarvok-authenticating: false"): a refusal that is not
// about trust (a relay status from a relay the parent does not know as its child) moves nothing.
// A "false" over a verified connection (HTTPS with the chain and host checked) moves the requests
// back to the scheme of their URL; over any other connection it only keeps a refusal from moving
// them. The first switch says on "critical", once until the parent answered over a verified
// connection again:
//   "The parent relay at {url} answered {status} {reason}: requests to the parent relay go over
//   HTTPS from now on"
// A request over HTTPS that the requester's own trust anchors could not verify says on
// "critical", once until the parent answered over a verified connection, what would let the relay
// verify the certificate the parent showed, and the setting that skips the check (NoteFailure); a
// remedy applied that did not take (the trust-anchor file or the parent's certificate changed, and
// the parent still cannot be verified) is said again, once for each change of the file and for
// each of the first kCertificatesSaid certificates the parent showed. When the HTTPS came
// from an answer over plain HTTP (a switch by an unverified answer), any failed exchange over it
// takes the switch back: a failed verification, a TLS handshake that did not come about, a refused
// connection (the port of the "https" scheme where the parent's URL names none), a time-out (a port
// that holds the TLS hello unanswered), a connection lost. The next request of each road tries the
// plain road again, and a parent that still asks switches them again, said no second time. A relay
// that began on HTTPS (it holds its client certificate) stays there, and so does a parent
// configured with "https". URLs are said without their query, fragment and password. Threads: any
// number at once; the switch is one atomic flag, the lines said are a SaidOnce.
class ParentAuthenticationSwitch {
 public:
  // `switched`: requests start on HTTPS.
  explicit ParentAuthenticationSwitch(bool switched) noexcept;
  ParentAuthenticationSwitch(const ParentAuthenticationSwitch&) = delete;
  ParentAuthenticationSwitch& operator=(const ParentAuthenticationSwitch&) = delete;

  bool IsSwitched() const noexcept { return switched_.load(); }

  // The parent server answered `status` to a request to `url` with the header lines `headerText`
  // (as an answer's head has them, without its status line); `verified`: over a verified
  // connection. Never raises but for allocation.
  void NoteAnswer(UText<UTF8> url, std::int32_t status, UText<UTF8> reason,
                  UText<UTF8> headerText, bool verified);
  // Inside the handler of `failure`, which a request to the parent server over HTTPS under the
  // requester's own trust anchors raised: a failed verification (IsVerificationFailure) says so
  // with the remedy for the certificate `refused` records (the connection's, ClientTLSContext.h):
  //   "Cannot verify the parent relay at {url} ({failure}): {remedy}", and, when the line was said
  //   and the trust-anchor file at `expectedAnchors` or the parent's certificate changed since,
  //   "Still cannot verify the parent relay at {url} after {file} appeared|was removed|changed|the
  //   parent's certificate changed ({failure}): {remedy}".
  // The remedy, each ending in "or set _VYDRelay_HTTPRequester_AllowUnverifiedParentCertificate
  // to 1 to skip the check": for a certificate the parent made for itself that names no host (the
  // self-signed "Tarvok Server" one), the setting first, or a certificate of the parent's own that
  // names its host; for a certificate that names other hosts, one that names it; for a self-signed
  // one that names hosts, trusting it; for one of another CA, one of the deployment's CA; for an
  // expired one, a new one; else the deployment's CA certificate in its file. Any failure of the
  // exchange (IsExchangeFailure) goes back to plain HTTP where the switch came from an answer, and
  // a failure other than the verification says that once until a verified answer: "HTTPS to the
  // parent relay at {url} failed ({failure}); requests to the parent relay go over HTTP again until
  // it asks for HTTPS". `switchedURL`: the request's URL was made HTTPS by the switch; `anchors`:
  // the trust-anchor file the request used, empty for the system's store; `expectedAnchors`: where
  // that file goes. Never raises.
  void NoteFailure(UText<UTF8> url, const std::exception& failure, bool switchedURL,
                   const FileLocation& anchors, const FileLocation& expectedAnchors,
                   const RefusedServerCertificate& refused = RefusedServerCertificate()) noexcept;

  // Whether the failure ended the exchange with the server: a transfer's failure (curl::Error),
  // but not the caller's own refusal of the answer (curl 23) or its stop (curl 42, StopRequest).
  static bool IsExchangeFailure(const std::exception& failure) noexcept;
  // Whether the failure is the client's refusal of the server's certificate (curl 51, 60, 77, 83).
  static bool IsVerificationFailure(const std::exception& failure) noexcept;

  // What a remedy of an unverified parent changes: the trust-anchor file (there, its size and last
  // write) and the parent's certificate (its fingerprint).
  struct Situation {
    bool anchorsThere = false;
    std::uint64_t anchorsSize = 0;
    Time anchorsWritten = 0;
    std::string fingerprint;
    bool operator==(const Situation&) const = default;
  };

  // How many of the parent's certificates the unverified line names until a verified answer.
  static constexpr std::size_t kCertificatesSaid = 4;

 private:
  // The lines said once until a verified answer.
  enum class Line { kSwitch, kUnverified, kBackToPlain };

  std::atomic<bool> switched_;
  // The switch came from an answer over plain HTTP, not from the start.
  std::atomic<bool> switchedByAnswer_{false};
  SaidOnce<Line> said_{3};  // room for each Line
  // When the unverified line was last said, and the parent's certificates said since a verified
  // answer.
  MutexGuarded<std::optional<Situation>> situation_;
  SaidOnce<std::string> certificatesSaid_{kCertificatesSaid, SaidOnce<std::string>::Full::kKeepFirst};
};
