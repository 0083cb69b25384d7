#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The kinds of content sites, told by the site's name (the last segment of its gather URL). Names
// are compared byte by byte, case included: "actionsite" is the action site, "ActionSite" is not.
// A name that is exactly a prefix below ("CustomSite_", "mailboxsite", "opsite") already counts as
// that kind. Threads: constants and pure functions.

inline constexpr UText<UTF8> kActionSiteName = "actionsite";
inline constexpr UText<UTF8> kCustomSitePrefix = "CustomSite_";
// Followed by the computer's ID in decimal.
inline constexpr UText<UTF8> kMailboxSitePrefix = "mailboxsite";
// Followed by the operator site's number in decimal.
inline constexpr UText<UTF8> kOperatorSitePrefix = "opsite";

bool IsActionSiteName(UText<UTF8> name) noexcept;
bool IsCustomSiteName(UText<UTF8> name) noexcept;
bool IsMailboxSiteName(UText<UTF8> name) noexcept;
bool IsOperatorSiteName(UText<UTF8> name) noexcept;

// The computer ID of a mailbox site's name: the text after "mailboxsite" as an unsigned 32-bit
// decimal. NotANumeral when that text is empty or holds a byte that is not a digit,
// NumeralTooLarge above 4294967295. Ask it only of a mailbox site's name.
std::uint32_t MailboxComputerIDFromName(UText<UTF8> name);
// The same for the number after "opsite" of an operator site's name.
std::uint32_t OperatorSiteNumberFromName(UText<UTF8> name);

// "mailboxsite" followed by the ID in decimal, all its digits ("mailboxsite0").
CopiedUString<UTF8> MailboxSiteName(std::uint64_t computerID);
