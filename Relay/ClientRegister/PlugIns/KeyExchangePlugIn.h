#pragma once
#include <cstdint>
#include <memory>
#include <optional>

#include "Relay/ClientRegister/PlugIns/KeyExchangePasswordFile.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponse.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugIn.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

class HTTPHeaderMap;

// The paths "key-exchange" and "manual-key-exchange": a client without a certificate POSTs its
// key-exchange request, which the parent answers (ForwardToParent, the subclass's). The plug-in
// decides who may: on a relay that does not authenticate, anyone; on one that does, a client whose
// certificate the server verified, or, at "manual-key-exchange" over TLS, a client with Basic
// credentials of the user "vetch" and either the configured password (the client setting
// "VYDRelay" "Comm" "KeyExchangePassword", stored protected as "{obf}"; a plain value is protected
// in place first) or a one-time password of the password file, which that use consumes.
// Answers: 405 "Only POSTs are allowed"; 403 "Key-exchanges are not allowed on authenticating
// relays", "Manual key exchange requires a TLS connection" (before any credential is read) or
// "Manual key exchange is not allowed on this relay" (no password and no file); 401 "Invalid
// manual-key-exchange authentication" with "WWW-Authenticate: Basic realm="Manual Key Exchange"";
// 413 when the declared body exceeds kMostBodyBytes or the server's body size limit, before a
// byte of it is read (the body is read whole into memory, so it has a limit of its own): by the
// server from the head (IsBodyTooLarge), before any other answer, and again after the checks above
// for a limit that changed since; otherwise the subclass's answer. All are text with the agent
// status header. No line it writes holds the credentials, a password or the body.
// Ownership: owns the password file's object. Threads: request threads, any number; the file's
// rewrites are serialised.
class KeyExchangePlugIn : public HTTPPlugIn {
 public:
  // The longest body taken: a key-exchange request is a few kilobytes.
  static constexpr std::uint64_t kMostBodyBytes = 1'048'576;

  // The password file is "KeyExchangePasswords" in the server storage folder
  // (GetServerStoragePath, whose failure is raised); its plain lines are protected now (a failure
  // is logged on "critical" and tried again at the next check).
  explicit KeyExchangePlugIn(bool authenticating);

  void HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) override;
  // Clients without a verified certificate reach the plug-in, which decides.
  bool RequiresAuthentication() const override { return false; }
  bool IsBodyTooLarge(const HTTPRequestParameters& request) const override;

  // The parent's answer to the body, as the client's answer.
  virtual HTTPResponse ForwardToParent(UText<UTF8> body) = 0;

  // The configured manual password, none when empty. Raises ConfigurationStringWriteError when a
  // plain value cannot be stored protected, and Windows::Error when it cannot be unprotected.
  static std::optional<CopiedUString<UTF8>> GetKeyExchangePassword();
  // The URL's path starts with the component "manual-key-exchange" (ASCII case ignored).
  static bool IsManualKeyExchange(UText<UTF8> url);
  // The request's first "Authorization" value is "Basic " (that case) with the user "vetch" and
  // the configured password, or a password of the file, which is then consumed. Both comparisons
  // take the same time wherever the passwords differ.
  bool CheckManualKeyExchangeAuthorization(const HTTPHeaderMap& headers,
                                           const std::optional<CopiedUString<UTF8>>& password);

  KeyExchangePasswordFile& PasswordFile() noexcept { return passwordFile_; }

 private:
  const bool authenticating_;
  KeyExchangePasswordFile passwordFile_;
};
