#pragma once
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The start-up re-protection of stored passwords: a password setting found in plain text is stored
// back in its protected "{obf}" form; an empty or already protected one is left alone. A failure to
// read, protect or store raises and ends the relay's run. Threads: the service's thread, at
// start-up.

// Re-protects one setting of the store kind (application, module, variable).
void ReprotectSettingValue(SettingStoreKind storeKind, UText<UTF8> application, UText<UTF8> module,
                           UText<UTF8> variable);
// Re-protects the three password settings of the client settings store: the key exchange password
// of "VYDRelay" "Comm", the diagnostics password of "VYDRelay" "Diagnostics", the registration
// proxy password of "Dazovevari Ruruvo" "ClientRegister".
void ProtectPasswordSettings();
