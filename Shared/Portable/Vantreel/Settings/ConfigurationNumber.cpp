/*
 * Holds one 32-bit setting in memory: loaded over its default at construction, and changed later
 * only after the registry has taken the new number.
 */
#include "Shared/Portable/Vantreel/Settings/ConfigurationNumber.h"

#include "Shared/Portable/Vantreel/Settings/Errors.h"

ConfigurationNumber::ConfigurationNumber(SettingStoreKind kind, UText<UTF8> application,
                                         UText<UTF8> module, UText<UTF8> variable,
                                         std::int32_t defaultValue)
    : kind_(kind),
      application_(application),
      module_(module),
      variable_(variable),
      value_(defaultValue) {
  // value_ must hold the default before this call, which leaves it alone when nothing usable is
  // stored.
  ReadConfigurationNumber(kind_, application_, module_, variable_, value_);
}

void ConfigurationNumber::Write(std::int32_t number) {
  if (!WriteConfigurationNumber(kind_, application_, module_, variable_, number)) {
    throw ConfigurationNumberWriteError();
  }
  value_ = number;
}
