#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Settings/BadNumberSetting.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Single settings addressed by a store kind, an application, a module and a variable, and where
// each lives in the registry (Platform/RegistryValues.h):
//   kind 0: HKEY_CURRENT_USER key "Software\Tarvok\{application}" + "\{module}" when the module is
//           not empty; the value named by the variable. Text as REG_SZ, 32-bit numbers as
//           REG_DWORD, 64-bit numbers as an 8-byte REG_BINARY, little-endian.
//   kind 1: the same under HKEY_LOCAL_MACHINE.
//   kind 2: HKEY_LOCAL_MACHINE key "Software\Tarvok\DididaririRaderi\Settings\Client\_" +
//           "{application}_{module}_{variable}" (an empty module still gives both "_"); the value
//           "value", written as text (numbers in decimal); a number is read from a REG_DWORD or
//           REG_QWORD too, as an admin may write it (dword:0000d037).
//   kind 3: as kind 2 with one more "_" before the application.
// Any other kind addresses nothing: reads keep the caller's value, writes fail.
// Reads never raise and change the caller's value only when a usable stored value is found; writes
// report failure by their result and are on the disk when they return. A number setting that holds
// a value but not a usable one (an empty text, a text that is no decimal numeral, a value of a
// type no number takes such as hex:, a number outside the range the caller gives) keeps the
// caller's number, its default, and says so in one critical line (ReportBadNumberSetting) naming
// the setting as an admin writes it ("_VYDRelay_HTTPServer_PortNumber" for kinds 2 and 3,
// "{key path}\{value name}" for kinds 0 and 1), the value as the file holds it and the default; an
// absent setting is not bad. Threads: any thread.

using SettingStoreKind = std::int32_t;

// The four kinds, by the store they address.
inline constexpr SettingStoreKind kUserSettings = 0;
inline constexpr SettingStoreKind kMachineSettings = 1;
inline constexpr SettingStoreKind kClientSettings = 2;
inline constexpr SettingStoreKind kUnderscoredClientSettings = 3;

// Fills the key path and the value name of the setting; false (both untouched) for a kind outside
// 0-3.
bool BuildConfigurationLocation(SettingStoreKind kind, UText<UTF8> application, UText<UTF8> module,
                                UText<UTF8> variable, CopiedUString<UTF8>& keyPath,
                                CopiedUString<UTF8>& valueName);

// A REG_SZ only (not REG_EXPAND_SZ, not a number), cut at its first NUL; an empty stored text
// replaces the caller's too.
void ReadConfigurationString(SettingStoreKind kind, UText<UTF8> application, UText<UTF8> module,
                             UText<UTF8> variable, AutoUString<UTF8>& text);
// Kinds 0 and 1: a REG_DWORD. Kinds 2 and 3: a text of decimal digits only (no blank, sign, point
// or prefix) up to 4294967295, whose 32 bits become the number ("4294967295" gives -1), or a
// REG_DWORD or REG_QWORD up to that; any other value keeps the number as a bad value. A stored
// number outside `range` is a bad value too.
void ReadConfigurationNumber(SettingStoreKind kind, UText<UTF8> application, UText<UTF8> module,
                             UText<UTF8> variable, std::int32_t& number,
                             NumberSettingRange range = kAnyUInt32Setting);
// Kinds 0 and 1: a REG_BINARY of up to 8 bytes, little-endian. Kinds 2 and 3: decimal digits only
// up to 18446744073709551615, or a REG_DWORD or REG_QWORD, kept bit for bit. Bad values as
// ReadConfigurationNumber.
void ReadConfigurationNumber64(SettingStoreKind kind, UText<UTF8> application, UText<UTF8> module,
                               UText<UTF8> variable, std::int64_t& number,
                               NumberSettingRange range = kAnyUInt64Setting);

// The text as a REG_SZ without a terminating NUL, creating the key when missing. Not protected:
// a caller that writes a password protects it first (ProtectedSettingValues.h).
bool WriteConfigurationString(SettingStoreKind kind, UText<UTF8> application, UText<UTF8> module,
                              UText<UTF8> variable, UText<UTF8> text);
// Kinds 0 and 1: a REG_DWORD. Kind 2: the unsigned decimal text of the 32 bits (-1 is written as
// "4294967295"). Kind 3 and any other kind: false, nothing written.
bool WriteConfigurationNumber(SettingStoreKind kind, UText<UTF8> application, UText<UTF8> module,
                              UText<UTF8> variable, std::int32_t number);
