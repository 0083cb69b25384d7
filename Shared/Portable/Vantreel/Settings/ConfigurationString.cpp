/*
 * Holds one text setting in memory: loaded over its default at construction, and replaced later
 * only after the registry has taken the new text.
 */
#include "Shared/Portable/Vantreel/Settings/ConfigurationString.h"

#include "Shared/Portable/Vantreel/Settings/Errors.h"

ConfigurationString::ConfigurationString(SettingStoreKind kind, UText<UTF8> application,
                                         UText<UTF8> module, UText<UTF8> variable,
                                         UText<UTF8> defaultValue)
    : kind_(kind),
      application_(application),
      module_(module),
      variable_(variable),
      value_(defaultValue) {
  // value_ starts as the default because this call replaces it only when a REG_SZ is found.
  ReadConfigurationString(kind_, application_, module_, variable_, value_);
}

void ConfigurationString::Write(UText<UTF8> text) {
  if (!WriteConfigurationString(kind_, application_, module_, variable_, text)) {
    throw ConfigurationStringWriteError();
  }
  value_ = CopiedUString<UTF8>(text);
}
