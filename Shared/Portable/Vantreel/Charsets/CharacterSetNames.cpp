/*
 * Turns a configured charset name into the IANA names of the converters ICU really opens, by
 * opening each one briefly and asking it.
 */
#include "Shared/Portable/Vantreel/Charsets/CharacterSetNames.h"

#include <optional>

#include "Shared/Portable/Vantreel/Text/CharsetNames.h"
#include "Shared/Portable/Vantreel/Text/ICUConverter.h"

namespace {

// The IANA name of the converter ICU opens for `name`; nothing when it cannot be opened.
std::optional<std::string> OpenedIANAName(const std::string& name) {
  try {
    const ICUConverter converter(name, InvalidCharacterAction::StopOnInvalidCharacter);
    // A converter can open and yet have no IANA name; that counts as not opened, so Resolve falls
    // back to the default name.
    if (converter.IANAName().empty()) {
      return std::nullopt;
    }
    return converter.IANAName();
  } catch (const ICUResult&) {
    return std::nullopt;
  }
}

}  // namespace

CharacterSetNames::CharacterSetNames(const std::string& pmf, const std::string& systemDefault)
    : pmf_(pmf), pmfData_(UText<UTF8>(pmf)), defaultData_(UText<UTF8>(systemDefault)) {}

CharacterSetNames CharacterSetNames::Resolve(const std::string& name) {
  // The two names fall back independently, so an unknown `name` leaves the system default
  // unaffected.
  return CharacterSetNames(OpenedIANAName(name).value_or(DefaultCharsetIANAName()),
                           OpenedIANAName("").value_or(DefaultCharsetIANAName()));
}
