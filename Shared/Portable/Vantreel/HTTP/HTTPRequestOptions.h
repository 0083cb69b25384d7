#pragma once
#include <cstdint>
#include <optional>

#include "Shared/Portable/Vantreel/Data/ProgressReceiver.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/HTTP/DownloadThrottleOptions.h"
#include "Shared/Portable/Vantreel/HTTP/LeastRateWindow.h"
#include "Shared/Portable/Vantreel/OpenSSL/ClientTLSContext.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Threads/Interruptor.h"

class IPAddress;
class ParentFailureTally;

// The credentials a request sends to the server: a non-empty user name, with the password, goes
// out as Basic authentication. The two further texts are carried with the options and copied with
// them; the sender does not use them.
struct HTTPCredentials {
  CopiedUString<UTF8> userName;
  CopiedUString<UTF8> password;
  CopiedUString<UTF8> furtherText1;
  CopiedUString<UTF8> furtherText2;
};

// The bounds every request gets unless its caller sets others: an answer body of at most 1 MiB
// (the texts and statuses that most exchanges answer with), and the least rate, 1 KiB/s, moved in
// each 30 s window.
inline constexpr std::uint64_t kDefaultAnswerLimitBytes = 1 << 20;
inline constexpr std::uint64_t kDefaultLeastBytesPerSecond = kLeastBytesPerSecond;
inline constexpr std::int64_t kDefaultLeastRateWindow = 30'000'000;
// The deadline of an exchange with the parent that a client of the relay waits for on one of the
// server's threads (a forwarded registration, key exchange or certificate update, a site version).
inline constexpr std::int64_t kClientWaitDeadline = 60'000'000;
// The fixed part of the deadline of an exchange with the parent that a loop of the relay waits for
// (a report batch, fast results, the relay status, news to a child, an upload chunk, the gather's
// site request, the download request), before its body and the answer it expects: a minute for the
// connection and an answer of some kilobytes (ExchangeOptions).
inline constexpr std::int64_t kExchangeDeadline = 60'000'000;

// The bounds of one request, which every requester applies (HTTPRequester.h), copied and merged as
// one value so that a bound added here reaches every road and every requester.
struct AnswerBounds {
  // The most bytes of answer body the request takes, counted after any content decoding, over
  // every answer of the request (redirects included): the block that would pass it fails the
  // request with HTTPAnswerTooLarge before it reaches the receiver. Only the roads that fetch files
  // set a larger one, their own bound.
  std::uint64_t answerLimitBytes = kDefaultAnswerLimitBytes;
  // The least rate: in each window of `leastRateWindow` microseconds from the request line on, the
  // request must move at least leastBytesPerSecond x window bytes (request head and body as the
  // server acknowledged them, answer head and body received); less fails the transfer as a
  // time-out (curl::Error 28). 0 in either checks none. Not applied when the request asks the
  // server to throttle its answer (`throttle` with a rate or dynamic throttling): the server may
  // then send as slowly as it was asked to.
  std::uint64_t leastBytesPerSecond = kDefaultLeastBytesPerSecond;
  std::int64_t leastRateWindow = kDefaultLeastRateWindow;
  // Microseconds from the request line to the end of the answer, for an exchange that a loop waits
  // for; past it the transfer fails as a time-out (curl::Error 28). 0: none.
  std::int64_t deadline = 0;
  // When not 0, the deadline grows by the time the request body takes at this many bytes a second,
  // so that an exchange's deadline follows its size.
  std::uint64_t deadlineBodyBytesPerSecond = 0;
  // Whether the inactivity time-out runs also while the server works on the whole request it took,
  // before its answer begins: a server that sends nothing for that long fails the request whatever
  // the deadline, which then bounds one that sends. For an exchange whose server answers at once
  // from what it holds (the download request to the parent); without it, the deadline alone bounds
  // that work where one is set (HTTPRequestSender.h).
  bool silentWorkTimesOut = false;

  // The deadline with the time a body of `bodyLength` bytes takes; 0: none.
  std::int64_t DeadlineFor(std::uint64_t bodyLength) const noexcept;
};

// Everything that varies from one client request to the next. Built by the caller (usually with
// the defaults, then changed field by field) and kept alive for the whole request. Copying copies
// every field: the texts and the CA file deeply, the borrowed objects (interruptor, progress
// receiver, certificates, key, verification argument) as references.
// Threads: not shared between threads while a request runs.
struct HTTPRequestOptions {
  // The defaults below; the connect time-out is read from its setting at every construction, so a
  // changed setting applies to the next request.
  HTTPRequestOptions();

  CopiedUString<UTF8> userAgent;
  // When false and a proxy is used, the request carries "Connection: close".
  bool keepConnection = false;
  // Microseconds: the setting "HTTPRequestSender" "Connect" "TimeoutSeconds" (client settings,
  // default 10 s), taken as an unsigned number of seconds.
  std::int64_t connectTimeout;
  // Microseconds without any progress after which the transfer fails with code 28; 0 checks none.
  std::int64_t inactivityTimeout = 30'000'000;
  // The answer limit, the least rate and the deadline, one value: copied and merged as a whole.
  AnswerBounds bounds;
  // The byte range asked for ("first-last" or "first-"); empty asks for the whole answer.
  CopiedUString<UTF8> range;
  // Checked at every step of the transfer; the default never interrupts. Borrowed, never null.
  Interruptor* interruptor;
  DownloadThrottleOptions throttle;
  HTTPCredentials credentials;
  // The trusted certificates the server is verified against; none: the system's store.
  std::optional<FileLocation> caFile;
  // The client certificate (presented when the key is set too) and the chain certificate sent
  // after it, with the client's private key. Borrowed.
  X509* clientCertificate = nullptr;
  X509* clientChainCertificate = nullptr;
  EVP_PKEY* clientPrivateKey = nullptr;
  // When set, replaces the library's whole chain verification; gets the argument. Borrowed.
  CertificateVerifyFunction verifyFunction = nullptr;
  void* verifyArgument = nullptr;
  bool verifyPeer = true;
  // The host name is checked wherever the server's certificate names hosts (ClientTLSContext.h).
  bool verifyHost = true;
  // The server is the relay's parent at this URL, whose certificate must identify it, and, set
  // where this connection may record the parent's ComputerID on first use, the test that the URL
  // is still the parent (ClientTLSContext.h). Empty for any other server.
  CopiedUString<UTF8> parentURL;
  bool (*isCurrentParent)(UText<UTF8> parentURL) = nullptr;
  // Trusted in addition to the CA file. Borrowed.
  X509* extraTrustedCertificate = nullptr;
  // The proxy as "[user:password@]host:port" (a scheme may precede the host); empty goes direct,
  // whatever the environment says.
  CopiedUString<UTF8> proxy;
  // Tunnel through the proxy with CONNECT.
  bool proxyTunnel = false;
  // Comma-separated hosts and domain suffixes that bypass the proxy.
  CopiedUString<UTF8> noProxy;
  // Comma-separated "basic", "digest", "negotiate", "ntlm", "digest_ie"; empty allows every method
  // but "digest_ie".
  CopiedUString<UTF8> proxyAuthMethods;
  // Told how far the request body has been handed over; the default ignores it. Borrowed.
  ProgressReceiver* progress;
  bool followRedirects = true;
  // Redirects are followed only within the origin of the request's URL (its scheme, host and
  // port, the scheme's port when it names none): the roads to the relay's parent, whose requests
  // must not leave it. A redirect elsewhere ends the transfer; one within it is followed with the
  // request's method and body, 5 at most (HTTPRequestSender.h).
  bool redirectsStayInOrigin = false;
  // Where a failed exchange of the request with the relay's parent is counted instead of said in a
  // line of its own (RelayHTTPRequester.h, ParentFailureTally.h); none: its own line. Borrowed.
  ParentFailureTally* failureTally = nullptr;
  // The caller judges the parent's answers to this request that refuse its content or its road,
  // or ask it to slow down (ParentAnswerMeaning.h), and says them itself: the requester neither
  // says nor counts them (the report forwarders).
  bool callerJudgesRefusals = false;
  // TLS 1.2 as the lowest version offered.
  bool tls12Only = false;
  // The URL schemes a request and its redirects may use, comma-separated; no request of the relay
  // needs another, and URLs that peers supply rely on it.
  CopiedUString<UTF8> allowedProtocols = "http,https";
  // When set, judges every address a connection of the request is about to dial, after name
  // resolution (each address a name resolves to, the redirects' connections included): one it
  // refuses is not dialled, and a request that so reaches no server fails with DialRefused. Such a
  // request opens connections of its own, kept for no other. Through a proxy, which is what is
  // dialled then, the host of the request's URL is judged instead, as the system's resolver gives
  // it (HostAddresses), before anything is sent; the proxy follows the redirects. Borrowed.
  bool (*mayDial)(const IPAddress& address) = nullptr;
};

// The process-wide interruptor that never interrupts, the default of every options value.
Interruptor& NeverInterruptor();

// The default options with the deadline of an exchange with the parent from its size: the fixed
// kExchangeDeadline, and on top the time that the answer expected (`expectedAnswerBytes`, 0 for an
// answer of some kilobytes, which the fixed part covers) and the request body take at the least
// rate. So an answer kept just above the least rate ends with the deadline once it outgrows what
// was expected, while a body that the parent takes at the least rate never does.
HTTPRequestOptions ExchangeOptions(std::uint64_t expectedAnswerBytes = 0);
