#pragma once
#include <span>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Password settings are stored protected: "{obf}" followed by the Base64 text (standard alphabet,
// "=" padding, no line breaks) of the platform's data-protection blob of the password's UTF-8 bytes
// (Platform/DataProtection.h: AES-256-GCM under the machine key, which only the relay's account can
// read; no entropy). A value is protected exactly when its text starts with "{obf}": a password
// that merely contains the marker elsewhere is plain and is protected like any other.
// The decoded blobs and plain bytes of these operations are wiped when released and never logged;
// the plain text returned is the caller's to keep from logs. Threads: any thread.

// True when the text starts with "{obf}" (an empty text is not protected).
bool IsProtectedSettingValue(UText<UTF8> text);
// A protected text unchanged (protecting never nests); any other text, the empty one included, in
// its protected form. Raises Windows::Error when the machine key cannot be made or read.
CopiedUString<UTF8> ProtectSettingValue(UText<UTF8> text);
// A text that is not protected, unchanged; a protected one, its plain text: the characters after
// the marker are Base64-decoded (characters outside the alphabet are skipped) and unprotected.
// Raises Windows::Error EBADMSG (74) for a blob protected under another machine key, damaged, or
// decoding to nothing.
CopiedUString<UTF8> UnprotectSettingValue(UText<UTF8> text);

// A client setting whose value the client settings store protects whenever it writes it, with the
// second name that other tools know it by.
struct ProtectedSettingName {
  UText<UTF8> name;
  UText<UTF8> secondName;
};
// Every such setting, in the order of their names.
std::span<const ProtectedSettingName> ProtectedSettingNames();
// True when the setting name is one of them, ignoring ASCII case as the registry does.
bool IsProtectedSettingName(UText<UTF8> name);
