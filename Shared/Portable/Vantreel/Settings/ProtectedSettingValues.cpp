/*
 * Converts setting texts to their protected form and back, and tells which setting names need it.
 * Protecting passes the text through the platform's data protection, encodes the blob as Base64
 * and puts the marker in front; unprotecting takes the same steps in reverse. Both directions test
 * the marker first, so a text already in the wanted form comes back as a plain copy.
 */
#include "Shared/Portable/Vantreel/Settings/ProtectedSettingValues.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/Data/Base64Filters.h"
#include "Shared/Portable/Vantreel/Platform/DataProtection.h"
#include "Shared/Portable/Vantreel/Settings/SettingNames.h"
#include "Shared/Portable/Vantreel/Text/ByteVector.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

namespace {

// In the order of their names.
constexpr ProtectedSettingName kProtectedSettingNames[] = {
    {"EmailServerPassword", "EmailServerPassword"},
    {"_Dazovevari Ruruvo_ClientRegister_ProxyPass", "Proxy_Password"},
    {"_VYDClient_Comm_ProxyPass", "VYDClient_Comm_ProxyPass"},
    {"_VYDClient_SecureRegistration", "_VYDClient_SecureRegistration"},
    {"_VYDRelay_Comm_KeyExchangePassword", "VYDRelay_Comm_KeyExchangePassword"},
    {"_VYDRelay_Diagnostics_Password", "VYDRelay_Diagnostics_Password"},
    {"_VYDServer_Database_Password", "VYDServer_Database_Password"},
};

// Wipes the bytes of a vector when it goes.
class WipedOnRelease {
 public:
  // Keeps a reference, so declare it after the vector it wipes: locals are destroyed in reverse
  // order, and the bytes are then overwritten before the vector frees them, also when an exception
  // unwinds the scope.
  explicit WipedOnRelease(ByteVector& bytes) : bytes_(bytes) {}
  ~WipedOnRelease() { WipeBytes(bytes_.data(), bytes_.size()); }
  WipedOnRelease(const WipedOnRelease&) = delete;
  WipedOnRelease& operator=(const WipedOnRelease&) = delete;

 private:
  ByteVector& bytes_;
};

}  // namespace

bool IsProtectedSettingValue(UText<UTF8> text) {
  return TextStartsWith(text, kProtectedValueMarker);
}

CopiedUString<UTF8> ProtectSettingValue(UText<UTF8> text) {
  if (IsProtectedSettingValue(text)) {
    return CopiedUString<UTF8>(text);
  }
  ByteVector blob = ProtectData(text);
  const WipedOnRelease wiped(blob);
  return ConcatenateText(kProtectedValueMarker, Base64EncodeToUString(blob.AsText()));
}

CopiedUString<UTF8> UnprotectSettingValue(UText<UTF8> text) {
  if (!IsProtectedSettingValue(text)) {
    return CopiedUString<UTF8>(text);
  }
  // Decoding starts just past the marker's five characters: "{obf}QUJD" hands "QUJD" to the
  // decoder.
  ByteVector blob =
      Base64Decode(UText<UTF8>(text.begin() + kProtectedValueMarker.Length(), text.end()));
  const WipedOnRelease wiped(blob);
  // The result is copied out before `plain` and then `blob` are wiped on leaving the scope.
  const WipedByteVector plain = UnprotectData(blob.AsText());
  return CopiedUString<UTF8>(UText<UTF8>(plain.data(), plain.data() + plain.size()));
}

std::span<const ProtectedSettingName> ProtectedSettingNames() { return kProtectedSettingNames; }

bool IsProtectedSettingName(UText<UTF8> name) {
  // The hive finds a setting under any case of its name, so a name written in another case is
  // the same setting and must be protected as well.
  return std::any_of(std::begin(kProtectedSettingNames), std::end(kProtectedSettingNames),
                     [name](const ProtectedSettingName& entry) {
                       return TextEqualsIgnoringCase(entry.name, name);
                     });
}
