/*
 * Folds the client setting and the masthead's demand into one of four codes, which tell both
 * whether FIPS mode is wanted and which source decided.
 */
#include "Shared/Portable/Vantreel/OpenSSL/FipsModeSetting.h"

#include "Shared/Portable/Vantreel/Settings/ClientSettings.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

std::int32_t ReadFipsModeSetting(bool mastheadRequiresFips) {
  AutoUString<UTF8> value;
  if (ReadClientSettingString(kFipsModeSettingName, value) && !value.IsEmpty()) {
    if (EqualIgnoringAsciiCase(value, "required")) {
      return kFipsModeSettingRequired;
    }
    if (EqualIgnoringAsciiCase(value, "none")) {
      return kFipsModeSettingNone;
    }
  }
  // A value such as "true" also ends here, leaving the masthead in charge.
  return mastheadRequiresFips ? kFipsModeMastheadRequires : kFipsModeMastheadDoesNotRequire;
}
