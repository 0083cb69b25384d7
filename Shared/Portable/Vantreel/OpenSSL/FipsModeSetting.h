#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/UText.h"

// Whether the relay asks for FIPS mode: the client setting "_VYDClient_Cryptography_FipsMode"
// decides when it says "required" or "none" (ASCII case ignored, nothing around the word), else
// the action-site masthead does.

inline constexpr UText<UTF8> kFipsModeSettingName = "_VYDClient_Cryptography_FipsMode";

// The values of ReadFipsModeSetting.
inline constexpr std::int32_t kFipsModeSettingRequired = 0;
inline constexpr std::int32_t kFipsModeSettingNone = 1;
inline constexpr std::int32_t kFipsModeMastheadRequires = 2;
inline constexpr std::int32_t kFipsModeMastheadDoesNotRequire = 3;

// 0 for "required", 1 for "none"; for an absent, empty or any other value 2 when the masthead
// requires FIPS cryptography, else 3. Reads never raise (ReadClientSettingString).
std::int32_t ReadFipsModeSetting(bool mastheadRequiresFips);

// True for the values that request FIPS mode (0 and 2).
constexpr bool IsFipsModeRequested(std::int32_t settingValue) noexcept {
  return settingValue == kFipsModeSettingRequired || settingValue == kFipsModeMastheadRequires;
}
