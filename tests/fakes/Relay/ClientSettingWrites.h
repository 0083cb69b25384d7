#pragma once
#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"

// Stores a client setting by its full name, as an administrator would: the name
// "_VYDGather_Download_RetryLimit" is application "VYDGather", module "Download", variable
// "RetryLimit". For the tests of the settings records.
inline void SetClientSetting(const char* name, const char* text) {
  const std::string full(name);
  const std::size_t second = full.find('_', 1);
  const std::size_t third = full.find('_', second + 1);
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, full.substr(1, second - 1),
                                       full.substr(second + 1, third - second - 1),
                                       full.substr(third + 1), text));
}
