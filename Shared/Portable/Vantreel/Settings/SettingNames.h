#pragma once
#include "Shared/Portable/Vantreel/Text/UText.h"

// The registry names under which the relay's settings live, as compile-time constants: nothing here
// depends on the order in which the program's modules are initialised. Key paths use "\" and are
// matched ignoring ASCII case; the names are stored in this spelling when a key is created. The
// names of the key storage folder and its files are in Platform/ClientDataDirectoryNames.h.

// The root of the setting stores of kinds 0 (HKEY_CURRENT_USER) and 1 (HKEY_LOCAL_MACHINE),
// followed by the application name.
inline constexpr UText<UTF8> kSettingsKeyPrefix = "Software\\Tarvok\\";
// The root of the client settings stores of kinds 2 and 3 (HKEY_LOCAL_MACHINE), followed by
// "{application}_{module}_{variable}" (kind 3: one more "_" first).
inline constexpr UText<UTF8> kClientSettingsKeyPrefix =
    "Software\\Tarvok\\DididaririRaderi\\Settings\\Client\\_";
// The client settings tree (HKEY_LOCAL_MACHINE): one key per section, one key per setting below.
inline constexpr UText<UTF8> kClientSettingsRootKey =
    "Software\\Tarvok\\DididaririRaderi\\Settings";
// The section of the client settings that holds the relay's own settings.
inline constexpr UText<UTF8> kClientSectionName = "Client";
// The two values of a client setting's key: its text, and the time from which it is in force.
inline constexpr UText<UTF8> kSettingValueName = "value";
inline constexpr UText<UTF8> kEffectiveDateValueName = "effective date";
// The key (HKEY_LOCAL_MACHINE) of the gather service's plain settings subsection.
inline constexpr UText<UTF8> kGatherServiceSubsectionKey =
    "Software\\Tarvok\\Dazovevari Ruruvo\\GatherService";
// The start of a protected setting value.
inline constexpr UText<UTF8> kProtectedValueMarker = "{obf}";
