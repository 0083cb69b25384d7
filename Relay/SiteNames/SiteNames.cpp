#include "Relay/SiteNames/SiteNames.h"

#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

// The name after the prefix; the caller checked that the name starts with it.
UText<UTF8> AfterPrefix(UText<UTF8> name, UText<UTF8> prefix) noexcept {
  return UText<UTF8>(name.begin() + prefix.Length(), name.end());
}

// The rest after the prefix as an unsigned 32-bit decimal; a name shorter than the prefix has an
// empty rest.
std::uint32_t NumberAfterPrefix(UText<UTF8> name, UText<UTF8> prefix) {
  if (name.Length() < prefix.Length()) {
    return ParseUInt32(UText<UTF8>());
  }
  return ParseUInt32(AfterPrefix(name, prefix));
}

}  // namespace


bool IsActionSiteName(UText<UTF8> name) noexcept { return name == kActionSiteName; }

bool IsCustomSiteName(UText<UTF8> name) noexcept { return TextStartsWith(name, kCustomSitePrefix); }

bool IsMailboxSiteName(UText<UTF8> name) noexcept {
  return TextStartsWith(name, kMailboxSitePrefix);
}

bool IsOperatorSiteName(UText<UTF8> name) noexcept {
  return TextStartsWith(name, kOperatorSitePrefix);
}

std::uint32_t MailboxComputerIDFromName(UText<UTF8> name) {
  return NumberAfterPrefix(name, kMailboxSitePrefix);
}

std::uint32_t OperatorSiteNumberFromName(UText<UTF8> name) {
  return NumberAfterPrefix(name, kOperatorSitePrefix);
}

CopiedUString<UTF8> MailboxSiteName(std::uint64_t computerID) {
  return ConcatenateText(kMailboxSitePrefix, FormatDecimal<UInt64>(computerID).Text());
}
