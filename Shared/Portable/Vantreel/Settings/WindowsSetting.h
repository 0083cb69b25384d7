#pragma once
#include "Shared/Portable/Vantreel/Settings/RegImpSetting.h"

// A dated setting in the registry's hive files (Platform/RegistryValues.h, RegistryKeys.h). Its
// value is read from a REG_SZ, or from a REG_DWORD or REG_QWORD as its decimal text (an admin's
// dword:0000d037 reads "53303"); a value of any other type is none.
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
