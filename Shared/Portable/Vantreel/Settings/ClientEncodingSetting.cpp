/*
 * Reads the content-file character set's name from the client settings and registers that reader
 * with PmfEncodingSources as a function pointer for start-up to use.
 */
#include "Shared/Portable/Vantreel/Settings/ClientEncodingSetting.h"

#include "Shared/Portable/Vantreel/Charsets/PmfEncodingSources.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationString.h"

std::string ReadClientEncodingSetting(UText<UTF8> module, UText<UTF8> defaultValue) {
  return ConfigurationString(kClientSettings, "VYDClient", module, "IANAName", defaultValue)
      .Value()
      .StdString();
}

void InstallClientEncodingSettingReader() {
  PmfEncodingSources::InstallEncodingSettingReader(&ReadClientEncodingSetting);
}
