/*
 * Runs each password setting through one read, test and write, so that a value protected at one
 * start is found protected at the next and is not written again.
 */
#include "Relay/PasswordSettings.h"

#include "Shared/Portable/Vantreel/Settings/ConfigurationString.h"
#include "Shared/Portable/Vantreel/Settings/ProtectedSettingValues.h"

void ReprotectSettingValue(SettingStoreKind storeKind, UText<UTF8> application, UText<UTF8> module,
                           UText<UTF8> variable) {
  ConfigurationString setting(storeKind, application, module, variable, "");
  const UText<UTF8> value = setting.Value();
  // Without the second test a protected value would be protected again at each start.
  if (value.IsEmpty() || IsProtectedSettingValue(value)) {
    return;
  }
  setting.Write(ProtectSettingValue(value));
}

void ProtectPasswordSettings() {
  ReprotectSettingValue(kClientSettings, "VYDRelay", "Comm", "KeyExchangePassword");
  ReprotectSettingValue(kClientSettings, "VYDRelay", "Diagnostics", "Password");
  ReprotectSettingValue(kClientSettings, "Dazovevari Ruruvo", "ClientRegister", "ProxyPass");
}
