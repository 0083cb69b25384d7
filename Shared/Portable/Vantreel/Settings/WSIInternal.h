#pragma once
#include <cstdint>
#include <memory>
#include <optional>

#include "Shared/Portable/Vantreel/Platform/RegistryKey.h"
#include "Shared/Portable/Vantreel/Settings/WSIInterface.h"
#include "Shared/Portable/Vantreel/Settings/WindowsSetting.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

namespace WindowsPlatform {

// The iterator of WindowsSettingStore: walks the subkeys of a section key by index
// (Platform/RegistryKeys.h), one WindowsSetting per subkey. A section key that cannot be opened,
// the end of the subkeys, and any failure of the enumeration end the iteration.
class WSIInternal : public WSIInterface {
 public:
  // Not yet on a setting: Next moves to the first.
  WSIInternal(RegistryRoot hive, UText<UTF8> sectionKeyPath);
  // Standing on the one setting `name` (at the end when it does not exist); Next ends.
  WSIInternal(RegistryRoot hive, UText<UTF8> sectionKeyPath, UText<UTF8> name);

  void Next() override;
  bool AtEnd() const override { return exhausted_; }
  UText<UTF8> Name() const override { return current_->Name(); }
  UText<UTF8> Value() override { return current_->Value(); }
  Time EffectiveDate() override { return current_->EffectiveDate(); }
  bool Exists() override { return current_->Exists(); }
  bool IsDeleted() override { return current_->IsDeleted(); }
  bool DeleteEffectiveDate() override { return current_->DeleteEffectiveDate(); }
  bool DeleteCurrent() override;
  std::unique_ptr<WSIInterface> Clone() const override;

  RegistryRoot Hive() const noexcept { return hive_; }
  UText<UTF8> SectionKeyPath() const noexcept { return sectionKeyPath_.Text(); }
  std::uint32_t Index() const noexcept { return index_; }

 private:
  RegistryRoot hive_;
  CopiedUString<UTF8> sectionKeyPath_;
  // Set for an iterator made on one setting: there is nothing to enumerate.
  bool atEndOfSource_ = false;
  bool exhausted_ = false;
  // The index of the subkey that the next Next reads.
  std::uint32_t index_ = 0;
  std::optional<WindowsSetting> current_;
};

}  // namespace WindowsPlatform
