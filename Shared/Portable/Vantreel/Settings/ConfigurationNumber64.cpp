/*
 * Loads one 64-bit setting over its default at construction and offers no way to write it back.
 */
#include "Shared/Portable/Vantreel/Settings/ConfigurationNumber64.h"

ConfigurationNumber64::ConfigurationNumber64(SettingStoreKind kind, UText<UTF8> application,
                                             UText<UTF8> module, UText<UTF8> variable,
                                             std::int64_t defaultValue)
    : kind_(kind),
      application_(application),
      module_(module),
      variable_(variable),
      value_(defaultValue) {
  // A missing or bad value leaves the default already in value_.
  ReadConfigurationNumber64(kind_, application_, module_, variable_, value_);
}
