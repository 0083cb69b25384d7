#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "Relay/Diagnostics/DiagnosticsSession.h"
#include "Relay/Interfaces/OperatorRequestCheck.h"
#include "Shared/Portable/Vantreel/HTTP/Server/LocalOperatorPeer.h"
#include "Shared/Portable/Vantreel/Platform/DataProtection.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"
#include "Shared/Portable/Vantreel/Values/ClientAddressKey.h"

class AcceptedSocket;
class HTTPRequestParameters;
class IPAddress;

// The login state of the diagnostics page: the diagnostics password, the login tokens its login
// forms handed out, the open sessions and the recent failed logins per client address.
// - Password: the client setting "VYDRelay" "Diagnostics" "Password", read once when the store is
//   made, unprotected when stored in the "{obf}" form; kept in wiped memory, never logged.
// - Login tokens: IssueLoginToken makes one that needs no list to be checked, however many forms
//   strangers ask for: the issue time and 16 fresh random bytes with their HMAC-SHA-256 under a
//   secret that the store makes at its construction and keeps in wiped memory (so a token is good
//   for this process only). TakeLoginToken accepts a token whose HMAC holds, within
//   kLoginTokenLifetime of its issue, once: it remembers the tokens taken until they expire.
// - Sessions: OpenSession makes a token of its own (never one the client chose), at most
//   kMostSessions (the oldest go first); a session is open while at most kSessionLifetime has
//   passed since it opened (DiagnosticsSession::IsExpired).
// - Failed logins: an address (ClientAddressKey: an IPv6 address stands for its whole /64, which
//   one host may hold, and a mapped IPv4 address for its IPv4 one) with kMostFailedLogins
//   failures within kFailedLoginWindow is refused until the oldest of them has left the window.
//   Over all addresses, kMostFailedLoginsOverall failures within the window refuse every address
//   but the relay's own machine (127.0.0.1, ::1) likewise, so that a crowd of addresses guesses no
//   faster than that: an attacker can keep others out while the attack goes on and the window
//   after it, never for good, and the administrator on the relay's machine can always log in. At
//   most kMostFailingAddresses addresses are remembered: a new one makes room by dropping the one
//   whose last failure is oldest among those not refused; a refused address is never dropped, and
//   when all are refused the new one counts only towards the overall budget.
// - The relay's own machine: IsLocalOperatorPeer with the peer look-up given, which must outlive
//   the store.
// Times are readings of CurrentClock()'s monotonic clock. Threads: any; one lock guards the tokens,
// the sessions and the failures, and is held only while they are looked at or changed.
class DiagnosticsSessionStore : public OperatorRequestCheck {
 public:
  static constexpr std::int64_t kLoginTokenLifetime = 600'000'000;
  static constexpr std::int64_t kSessionLifetime = 600'000'000;
  static constexpr std::size_t kMostSessions = 100;
  static constexpr std::int64_t kFailedLoginWindow = 600'000'000;
  static constexpr std::size_t kMostFailedLogins = 5;
  static constexpr std::size_t kMostFailedLoginsOverall = 50;
  static constexpr std::size_t kMostFailingAddresses = 1000;
  // How long the answer to a failed login waits.
  static constexpr std::int64_t kFailedLoginDelay = 1'000'000;
  // The session cookie's name; bytes compared, case matters.
  static constexpr UText<UTF8> kCookieName = "VYDRelayDiagnosticsSession";

  // Reads the password. Raises what unprotecting it raises.
  explicit DiagnosticsSessionStore(const OwnPeerLookup& ownPeers = KernelOwnPeerLookup());
  DiagnosticsSessionStore(const DiagnosticsSessionStore&) = delete;
  DiagnosticsSessionStore& operator=(const DiagnosticsSessionStore&) = delete;

  bool HasPassword() const noexcept { return !password_.empty(); }
  // The submitted password is the configured one (constant time, lengths included); false when no
  // password is configured.
  bool IsPassword(UText<UTF8> submitted) const;

  // A new login token for a login form: 112 lower-case hexadecimal digits (the issue time, the
  // random bytes and their HMAC). Raises what RandomBytes and HMACBytes raise.
  CopiedUString<UTF8> IssueLoginToken();
  // True when this store issued the token, it has not expired and it was not taken before; it is
  // used up. Anything else, however malformed, is false.
  bool TakeLoginToken(UText<UTF8> token);

  // Opens a session under a new token and returns it.
  CopiedUString<UTF8> OpenSession();
  // Whether a session is open under the token (constant-time comparisons).
  bool IsSessionOpen(UText<UTF8> token);
  // Drops every expired session and every taken login token that has expired.
  void RemoveExpired();

  // Whether logins from the address are refused for now: by its own failures or by the overall
  // budget.
  bool IsLoginBlocked(const IPAddress& client);
  // Counts one failed login of the address.
  void NoteFailedLogin(const IPAddress& client);

  // Whether the request comes from the diagnostics operator: its "Sec-Fetch-Site" is absent,
  // "same-origin" or "none", and it carries the cookie of an open session, or no password is
  // configured and the client is on the relay's own machine (IsLocalOperatorPeer), never the relay
  // itself.
  bool IsOperatorRequest(const HTTPRequestParameters& request) override;
  // Whether the connection comes from the relay's own machine but not from the relay itself
  // (IsLocalOperatorPeer with the store's peer look-up).
  bool IsLocalOperator(const AcceptedSocket& connection) const;
  // The value of the request's first session cookie, empty without one.
  static CopiedUString<UTF8> SessionCookieValue(const HTTPRequestParameters& request);

  std::size_t SessionCountForTest();
  std::size_t TakenTokenCountForTest();
  std::size_t FailingAddressCountForTest();

 private:
  void RemoveExpiredLocked(std::int64_t now);
  // Drops the failures that left the window.
  static void ForgetOldFailures(std::deque<std::int64_t>& failures, std::int64_t now);

  const OwnPeerLookup& ownPeers_;
  WipedByteVector password_;
  WipedByteVector tokenKey_;  // the secret of the login tokens; set once, by the constructor
  Mutex lock_;                // guards the four below
  // The login tokens taken and not yet expired, by issue time and random bytes.
  std::set<std::pair<std::int64_t, std::string>> takenTokens_;
  std::deque<DiagnosticsSession> sessions_;
  // The last failures of each address, at most kMostFailedLogins each.
  std::map<ClientAddressKey, std::deque<std::int64_t>> failures_;
  // The last kMostFailedLoginsOverall failures of all addresses but the relay's own machine.
  std::deque<std::int64_t> overallFailures_;
};

// The token of a login form or a session made of random bytes: the Base64 text of their SHA-1
// digest without its last character (27 characters). Raises what OpenSSL's start-up check raises.
CopiedUString<UTF8> MakeLoginFormNonce(UText<UTF8> bytes);
