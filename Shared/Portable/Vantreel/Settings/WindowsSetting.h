#pragma once
#include "Shared/Portable/Vantreel/Settings/RegImpSetting.h"

// A dated setting in the registry's hive files (Platform/RegistryValues.h, RegistryKeys.h).
class WindowsSetting : public RegImpSetting {
 public:
  using RegImpSetting::RegImpSetting;

  bool DeleteEffectiveDate() override;
  bool DeleteKey() override;
  void ReadValue() override;
  void ReadEffectiveDate() override;
  bool DeleteValue() override;
  bool WriteValue(UText<UTF8> text) override;
  bool WriteEffectiveDate(Time effectiveDate) override;
};
