/*
 * Screens a POSTed key-exchange body and, once it passes, answers with whatever ForwardToParent
 * returns. HandleRequest goes through its checks in a fixed order, and each refusal sends its
 * answer and returns, so a request gets one answer. The credential steps run only when
 * authenticating_ is set and the client's certificate is not verified. For those requests the
 * configured password is read from the settings anew, while the one-time passwords sit behind
 * passwordFile_, which the requests share.
 */
#include "Relay/ClientRegister/PlugIns/KeyExchangePlugIn.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/Exceptions/RunAtBoundary.h"
#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/Server/BasicAuthorization.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugInInterface.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/OpenSSL/SaltedPasswordHash.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationString.h"
#include "Shared/Portable/Vantreel/Settings/ProtectedSettingValues.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

namespace {

void Send(HTTPPlugInInterface& interface, const HTTPResponse& response) {
  SendHTTPResponse(interface.ResponseReceiver(), response);
}

}  // namespace

KeyExchangePlugIn::KeyExchangePlugIn(bool authenticating)
    : HTTPPlugIn("key-exchange", true),
      authenticating_(authenticating),
      passwordFile_(FileLocation(GetServerStoragePath(), "KeyExchangePasswords")) {
  AddPath("manual-key-exchange");
  RunAtBoundary({"Unable to protect the key-exchange password file: "},
                [this] { passwordFile_.ProtectPlainLines(); });
}

void KeyExchangePlugIn::HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) {
  HTTPRequestParameters& request = interface->RequestParameters();
  if (request.Method() != UText<UTF8>("POST")) {
    Send(*interface, MakeTextStatusResponse(405, "Only POSTs are allowed"));
    return;
  }
  // With a verified certificate, or on a relay that does not authenticate, the whole block is
  // skipped, so the manual path then asks for no password either.
  if (authenticating_ &&
      request.Connection().ClientCertificateState() != AcceptedSocket::kCertificateVerified) {
    if (!IsManualKeyExchange(request.RoutedPath())) {
      Send(*interface,
           MakeTextStatusResponse(403, "Key-exchanges are not allowed on authenticating relays"));
      return;
    }
    // Basic credentials are merely Base64-encoded, so without TLS the password would be readable
    // on the wire.
    if (!interface->IsTLS()) {
      Send(*interface,
           MakeTextStatusResponse(403, "Manual key exchange requires a TLS connection"));
      return;
    }
    const std::optional<CopiedUString<UTF8>> password = GetKeyExchangePassword();
    // With neither source there is nothing a client could present, so it gets a 403 and not a 401
    // that would ask for credentials. A file that exists but holds no password still leads to the
    // 401 below.
    if (!password.has_value() && !passwordFile_.Exists()) {
      Send(*interface,
           MakeTextStatusResponse(403, "Manual key exchange is not allowed on this relay"));
      return;
    }
    // A match in the password file uses that password up at this point, so whatever answer
    // follows, another request needs another password.
    if (!CheckManualKeyExchangeAuthorization(request.Headers(), password)) {
      HTTPResponse refusal =
          MakeTextStatusResponse(401, "Invalid manual-key-exchange authentication");
      refusal.AddHeader("WWW-Authenticate", "Basic realm=\"Manual Key Exchange\"");
      Send(*interface, refusal);
      return;
    }
  }
  // The smaller limit decides: with a BodyLimit of 500,000 a body of 600,000 bytes is refused
  // although kMostBodyBytes would allow it. A body of exactly the limit passes.
  if (interface->BodyBytesLeft() > std::min<std::uint64_t>(kMostBodyBytes,
                                                           interface->BodyLimit())) {
    Send(*interface, BodyTooLargeAnswer());
    return;
  }
  const AutoUString<UTF8> body = ReadAllText(*interface);
  Send(*interface, ForwardToParent(body.Text()));
}

bool KeyExchangePlugIn::IsBodyTooLarge(const HTTPRequestParameters& request) const {
  return IsBodyOverServerLimit(request) || request.DeclaredBodyBytes() > kMostBodyBytes;
}

std::optional<CopiedUString<UTF8>> KeyExchangePlugIn::GetKeyExchangePassword() {
  ConfigurationString setting(kClientSettings, "VYDRelay", "Comm", "KeyExchangePassword", "");
  if (setting.Value().IsEmpty()) {
    return std::nullopt;
  }
  if (!IsProtectedSettingValue(setting.Value())) {
    setting.Write(ProtectSettingValue(setting.Value()));
  }
  // Value() is read again after the possible Write, so a value protected just now and one stored
  // protected earlier take the same path.
  CopiedUString<UTF8> password = UnprotectSettingValue(setting.Value());
  // A protected value can hold an empty password. It counts as none, so that an empty password
  // from a client has nothing to match.
  if (password.IsEmpty()) {
    return std::nullopt;
  }
  return password;
}

bool KeyExchangePlugIn::IsManualKeyExchange(UText<UTF8> url) {
  const URLInfo info(url);
  if (!info.HasPath()) {
    return false;
  }
  UText<UTF8> path = info.Path();
  if (!path.IsEmpty() && path.begin()[0] == '/') {
    path = UText<UTF8>(path.begin() + 1, path.end());
  }
  // The first component is compared as a whole: "/manual-key-exchange/x" matches and
  // "/manual-key-exchange2" does not. Without a further slash, find returns the end of the path
  // and the rest is the component.
  const char* componentEnd = std::find(path.begin(), path.end(), '/');
  return EqualIgnoringAsciiCase(UText<UTF8>(path.begin(), componentEnd), "manual-key-exchange");
}

bool KeyExchangePlugIn::CheckManualKeyExchangeAuthorization(
    const HTTPHeaderMap& headers, const std::optional<CopiedUString<UTF8>>& password) {
  const UText<UTF8> authorization = headers.FindFirst("Authorization");
  if (!StartsWithBytes(authorization, "Basic ")) {
    return false;
  }
  // 6 is the length of "Basic ", which the test above has found at the start, so the range cannot
  // begin past the end.
  const std::optional<BasicCredentials> credentials = ParseBasicAuthorization(
      UText<UTF8>(authorization.begin() + 6, authorization.end()));
  if (!credentials.has_value() || credentials->user.Text() != UText<UTF8>("vetch")) {
    return false;
  }
  const UText<UTF8> presented(credentials->password.data(),
                              credentials->password.data() + credentials->password.size());
  // The configured password is tried first, so a client that presents it uses up no line of the
  // file, even if the same password stands there.
  if (password.has_value() && SecretsEqual(password->Text(), presented)) {
    return true;
  }
  return passwordFile_.ConsumePassword(presented);
}
