#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Settings/SubsectionStore.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The process-wide setting stores and the typed readers of the client settings.
// Threads: any thread; both stores are made on first use (thread-safely) and live until exit.

// Section "Client" of the dated client settings store, HKEY_LOCAL_MACHINE
// "Software\Tarvok\DididaririRaderi\Settings" (VYDSubsectionSettings.h): the relay's settings by
// their full names, as "_VYDRelay_HTTPServer_PortNumber".
SubsectionStore& ClientSettings();
// The plain subsection HKEY_LOCAL_MACHINE "Software\Tarvok\Dazovevari Ruruvo\GatherService"
// (WindowsVYDSubsectionStore.h).
SubsectionStore& GatherServiceSubsectionStore();

// The client setting's text into `text` when it is present (not deleted); returns whether it is.
bool ReadClientSettingString(UText<UTF8> name, AutoUString<UTF8>& text);
// A client setting as an unsigned number within [minimum, maximum], its text or the decimal text
// of a REG_DWORD or REG_QWORD (WindowsSetting.h):
// - absent or deleted: `number` becomes the default, the result is false, nothing is written; a
//   value of another type (hex:) is said in one critical line (ReportBadNumberSetting);
// - blanks, then digits up to the end of the text (or a NUL): the value, raised to the minimum;
//   as soon as the digits exceed the maximum, the maximum;
// - no digits at all (an empty text, blanks only): the default, true, nothing written, and said
//   in one critical line;
// - any other byte after the leading blanks (a blank after a digit too): the default, raised to
//   the minimum.
// When the value was corrected (a bad byte, above the maximum, below the minimum) that is said in
// one critical line, the corrected value is written back as decimal text without a date
// (SetStringRaw), so the next read is quiet, and the result is the success of that write;
// otherwise true. `number` receives the value in every case.
bool ReadClientSettingNumber(UText<UTF8> name, std::uint32_t& number, std::uint32_t minimum,
                             std::uint32_t maximum, std::uint32_t defaultValue);
// ReadClientSettingNumber with minimum 0, maximum 1 and the default as 0 or 1, so "5" reads true
// and "1" is written back, a letter reads as the default and the default is written back, and an
// absent setting reads as the default. `flag` becomes the number read; as that is always 0 or 1,
// the result is true.
bool ReadClientSettingBool(UText<UTF8> name, bool& flag, bool defaultValue);

// The store's text of the setting, or the default when it is not found.
CopiedUString<UTF8> ReadSettingWithDefault(SubsectionStore& store, UText<UTF8> name,
                                           UText<UTF8> defaultValue);
// The store's number of the setting, or the default when it is not found.
std::uint32_t ReadSettingWithDefault(SubsectionStore& store, UText<UTF8> name,
                                     std::uint32_t defaultValue);
