/*
 * Keeps the state behind a diagnostics login: signed tokens for the form, counts of failed
 * guesses, and the sessions that a cookie later names. The caller puts the steps in order; each
 * method here does one of them. No timer runs: expired entries go when a later call prunes them.
 * Methods that need the time read the clock before they take the lock, and random bytes and HMACs
 * are also made outside it, so the lock covers only work on the lists.
 */
#include "Relay/Diagnostics/DiagnosticsSessionStore.h"

#include <algorithm>
#include <iterator>

#include "Shared/Portable/Vantreel/Data/Base64Filters.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/HexFilters.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/HTTPCookie.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestParameters.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLDigestTable.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "Shared/Portable/Vantreel/OpenSSL/RandomBytes.h"
#include "Shared/Portable/Vantreel/OpenSSL/SaltedPasswordHash.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationString.h"
#include "Shared/Portable/Vantreel/Settings/ProtectedSettingValues.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Time/Clock.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"

namespace {

constexpr std::size_t kRandomTokenBytes = 16;
// A login token: the issue time (8 bytes, most significant first), the random bytes, and the
// HMAC-SHA-256 of those two under the store's secret, written as hexadecimal digits.
constexpr std::size_t kIssueTimeBytes = 8;
constexpr std::size_t kSignedTokenBytes = kIssueTimeBytes + kRandomTokenBytes;
constexpr std::size_t kTokenMACBytes = 32;
// Two digits a byte: 2 * (8 + 16 + 32) = 112.
constexpr std::size_t kLoginTokenDigits = 2 * (kSignedTokenBytes + kTokenMACBytes);
constexpr std::size_t kTokenKeyBytes = 32;

CopiedUString<UTF8> NewRandomToken() {
  unsigned char bytes[kRandomTokenBytes];
  RandomBytes(bytes, sizeof bytes);
  const char* begin = reinterpret_cast<const char*>(bytes);
  return MakeLoginFormNonce(UText<UTF8>(begin, begin + sizeof bytes));
}

// The HMAC of a token's signed part under the key.
std::string TokenMAC(const WipedByteVector& key, UText<UTF8> signedPart) {
  const UText<UTF8> secret(key.data(), key.data() + key.size());
  return HMACBytes(SHA256Digest(), secret, signedPart).Bytes().StdString();
}

}  // namespace

CopiedUString<UTF8> MakeLoginFormNonce(UText<UTF8> bytes) {
  RequireOpenSSLInitialized();
  const CopiedUString<UTF8> encoded =
      Base64EncodeToUString(HashBytes(SHA1Digest(), bytes).Bytes());
  // A 20-byte SHA-1 digest encodes to 28 Base64 characters, the last of them the padding "=",
  // which carries no data and is cut off.
  const UText<UTF8> text = encoded.Text();
  return text.IsEmpty() ? CopiedUString<UTF8>()
                        : CopiedUString<UTF8>(UText<UTF8>(text.begin(), text.end() - 1));
}

DiagnosticsSessionStore::DiagnosticsSessionStore(const OwnPeerLookup& ownPeers)
    : ownPeers_(ownPeers), tokenKey_(kTokenKeyBytes) {
  RandomBytes(tokenKey_.data(), tokenKey_.size());
  const ConfigurationString setting(kClientSettings, "VYDRelay", "Diagnostics", "Password", "");
  if (IsProtectedSettingValue(setting.Value())) {
    const CopiedUString<UTF8> plain = UnprotectSettingValue(setting.Value());
    password_.assign(plain.Text().begin(), plain.Text().end());
  } else {
    password_.assign(setting.Value().begin(), setting.Value().end());
  }
}

bool DiagnosticsSessionStore::IsPassword(UText<UTF8> submitted) const {
  // Without this test an empty submission would equal an unset password.
  if (password_.empty()) {
    return false;
  }
  return SecretsEqual(UText<UTF8>(password_.data(), password_.data() + password_.size()),
                      submitted);
}

CopiedUString<UTF8> DiagnosticsSessionStore::IssueLoginToken() {
  const auto issued = static_cast<std::uint64_t>(CurrentClock().MonotonicMicroseconds());
  std::string bytes(kSignedTokenBytes, '\0');
  for (std::size_t i = 0; i < kIssueTimeBytes; ++i) {
    // The first byte takes the time shifted by 56 bits, the last by 0; TakeLoginToken reads them
    // back in the same order.
    bytes[i] = static_cast<char>(issued >> (8 * (kIssueTimeBytes - 1 - i)));
  }
  RandomBytes(bytes.data() + kIssueTimeBytes, kRandomTokenBytes);
  // The HMAC is computed over the 24 bytes present so far, before it is appended to them.
  bytes += TokenMAC(tokenKey_, UText<UTF8>(bytes));
  return CopiedUString<UTF8>(UText<UTF8>(HexEncode(UText<UTF8>(bytes))));
}

// Checks run from cheap to costly, and the issue time is believed only after the HMAC holds. A
// malformed or forged token returns before the lock and leaves nothing in memory.
bool DiagnosticsSessionStore::TakeLoginToken(UText<UTF8> token) {
  if (token.Length() != kLoginTokenDigits) {
    return false;
  }
  std::string bytes;
  try {
    bytes = HexDecode(token);
  } catch (const InvalidHexDigit&) {
    return false;
  }
  // The length test above makes this 56 bytes: 24 signed ones, then 32 of HMAC.
  const UText<UTF8> signedPart(bytes.data(), bytes.data() + kSignedTokenBytes);
  const UText<UTF8> mac(signedPart.end(), bytes.data() + bytes.size());
  if (!SecretsEqual(UText<UTF8>(TokenMAC(tokenKey_, signedPart)), mac)) {
    return false;
  }
  std::uint64_t issuedBits = 0;
  for (std::size_t i = 0; i < kIssueTimeBytes; ++i) {
    issuedBits = (issuedBits << 8) | static_cast<unsigned char>(bytes[i]);
  }
  const auto issued = static_cast<std::int64_t>(issuedBits);
  const std::int64_t now = CurrentClock().MonotonicMicroseconds();
  // A token exactly kLoginTokenLifetime old still passes; RemoveExpiredLocked compares the same
  // way, so such a token is also still remembered as taken. Change both together.
  if (issued > now || now - issued > kLoginTokenLifetime) {
    return false;
  }
  const CriticalSectionLock hold(lock_);
  RemoveExpiredLocked(now);
  // Look-up and insertion are one step under the lock: when two requests bring the same token at
  // once, the second finds it present and gets false.
  return takenTokens_
      .emplace(issued, std::string(signedPart.begin() + kIssueTimeBytes, signedPart.end()))
      .second;
}

CopiedUString<UTF8> DiagnosticsSessionStore::OpenSession() {
  CopiedUString<UTF8> token = NewRandomToken();
  DiagnosticsSession session(token.Text());
  const CriticalSectionLock hold(lock_);
  // Sessions are added at the back, so the front one was added first.
  if (sessions_.size() >= kMostSessions) {
    sessions_.pop_front();
  }
  sessions_.push_back(std::move(session));
  return token;
}

bool DiagnosticsSessionStore::IsSessionOpen(UText<UTF8> token) {
  // SessionCookieValue gives an empty text for a request without the cookie; it ends here, before
  // the lock.
  if (token.IsEmpty()) {
    return false;
  }
  const std::int64_t now = CurrentClock().MonotonicMicroseconds();
  const CriticalSectionLock hold(lock_);
  RemoveExpiredLocked(now);
  return std::any_of(sessions_.begin(), sessions_.end(), [token](const DiagnosticsSession& s) {
    return SecretsEqual(s.Token(), token);
  });
}

void DiagnosticsSessionStore::RemoveExpired() {
  const std::int64_t now = CurrentClock().MonotonicMicroseconds();
  const CriticalSectionLock hold(lock_);
  RemoveExpiredLocked(now);
}

// The caller must hold lock_.
void DiagnosticsSessionStore::RemoveExpiredLocked(std::int64_t now) {
  std::erase_if(sessions_, [now](const DiagnosticsSession& session) {
    return now - session.Opened() > kSessionLifetime;
  });
  // Ordered by issue time: the expired ones are at the front.
  while (!takenTokens_.empty() && now - takenTokens_.begin()->first > kLoginTokenLifetime) {
    takenTokens_.erase(takenTokens_.begin());
  }
}

void DiagnosticsSessionStore::ForgetOldFailures(std::deque<std::int64_t>& failures,
                                                std::int64_t now) {
  // Failures are added at the back in time order, so the loop can stop at the first one still
  // inside the window.
  while (!failures.empty() && now - failures.front() > kFailedLoginWindow) {
    failures.pop_front();
  }
}

bool DiagnosticsSessionStore::IsLoginBlocked(const IPAddress& client) {
  const std::int64_t now = CurrentClock().MonotonicMicroseconds();
  const CriticalSectionLock hold(lock_);
  ForgetOldFailures(overallFailures_, now);
  // A loopback client skips the overall budget only; five recent failures of its own still block
  // it below.
  if (!client.IsLoopback() && overallFailures_.size() >= kMostFailedLoginsOverall) {
    return true;
  }
  const auto found = failures_.find(ClientAddressKey::Of(client));
  if (found == failures_.end()) {
    return false;
  }
  ForgetOldFailures(found->second, now);
  // An address with no recent failure is forgotten, so that it does not use up one of the
  // remembered places.
  if (found->second.empty()) {
    failures_.erase(found);
    return false;
  }
  return found->second.size() >= kMostFailedLogins;
}

void DiagnosticsSessionStore::NoteFailedLogin(const IPAddress& client) {
  const std::int64_t now = CurrentClock().MonotonicMicroseconds();
  const CriticalSectionLock hold(lock_);
  if (!client.IsLoopback()) {
    overallFailures_.push_back(now);
    // The newest 50 are enough, since IsLoginBlocked only asks whether 50 lie within the window.
    if (overallFailures_.size() > kMostFailedLoginsOverall) {
      overallFailures_.pop_front();
    }
  }
  // Besides freeing places, this leaves every remaining list non-empty, which the calls of back()
  // below rely on.
  for (auto it = failures_.begin(); it != failures_.end();) {
    ForgetOldFailures(it->second, now);
    it = it->second.empty() ? failures_.erase(it) : std::next(it);
  }
  const ClientAddressKey key = ClientAddressKey::Of(client);
  if (failures_.size() >= kMostFailingAddresses && failures_.find(key) == failures_.end()) {
    // The address whose last failure is oldest makes room, unless it is refused.
    auto oldest = failures_.end();
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
      // With last failures at 10, 20 and 30 and counts of 5, 1 and 2, the address at 10 is refused
      // and stays, so the one at 20 is dropped.
      if (it->second.size() < kMostFailedLogins &&
          (oldest == failures_.end() || it->second.back() < oldest->second.back())) {
        oldest = it;
      }
    }
    if (oldest == failures_.end()) {
      return;
    }
    failures_.erase(oldest);
  }
  std::deque<std::int64_t>& failures = failures_[key];
  failures.push_back(now);
  // Keeping the newest five lets further failures extend a block. After failures at minutes 0, 1,
  // 2, 3, 4 and 6, the one at 0 is dropped and the block lasts until the one at 1 leaves the
  // ten-minute window, just after minute 11.
  if (failures.size() > kMostFailedLogins) {
    failures.pop_front();
  }
}

CopiedUString<UTF8> DiagnosticsSessionStore::SessionCookieValue(
    const HTTPRequestParameters& request) {
  for (const HTTPCookie& cookie : ParseRequestCookies(request.Headers())) {
    if (cookie.name.Text() == kCookieName) {
      return cookie.value;
    }
  }
  return CopiedUString<UTF8>();
}

bool DiagnosticsSessionStore::IsOperatorRequest(const HTTPRequestParameters& request) {
  // Browsers set this header themselves, so a page of another site cannot disguise its request;
  // clients that send none go on to the checks below.
  if (request.Headers().Find("Sec-Fetch-Site") != request.Headers().end()) {
    const UText<UTF8> site = request.Headers().FindFirst("Sec-Fetch-Site");
    if (site != UText<UTF8>("same-origin") && site != UText<UTF8>("none")) {
      return false;
    }
  }
  // Being on the relay's own machine counts only while no password is set; with one, local
  // requests need an open session too.
  if (!HasPassword()) {
    return IsLocalOperator(request.Connection());
  }
  return IsSessionOpen(SessionCookieValue(request).Text());
}

bool DiagnosticsSessionStore::IsLocalOperator(const AcceptedSocket& connection) const {
  return IsLocalOperatorPeer(connection, ownPeers_);
}

// Counts what is held, including sessions that have expired but are not yet pruned.
std::size_t DiagnosticsSessionStore::SessionCountForTest() {
  const CriticalSectionLock hold(lock_);
  return sessions_.size();
}

std::size_t DiagnosticsSessionStore::TakenTokenCountForTest() {
  const CriticalSectionLock hold(lock_);
  return takenTokens_.size();
}

std::size_t DiagnosticsSessionStore::FailingAddressCountForTest() {
  const CriticalSectionLock hold(lock_);
  return failures_.size();
}
