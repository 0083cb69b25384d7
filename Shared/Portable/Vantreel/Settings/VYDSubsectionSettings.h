#pragma once
#include "Shared/Portable/Vantreel/Settings/SettingStore.h"
#include "Shared/Portable/Vantreel/Settings/SubsectionStore.h"
#include "Shared/Portable/Vantreel/Settings/WSIInterface.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// One section of a dated settings store as a SubsectionStore: every value is the setting's text,
// numbers in unsigned decimal (a negative 64-bit number as the decimal of its 64 bits) and paths as
// their text. A setting reads as found only when it has a value; a deleted one (a date but no
// value) is absent. SetString and the other typed setters write through SetSetting dated now, so a
// password setting is protected; SetStringRaw writes the value alone. Numbers read with the strict
// parsers (digits only; a leading "-" or "+" for the signed one); a text that does not parse is not
// found; a boolean is found only for "0" or "1".
// `Store` is SettingStore<WindowsPlatform::WindowsSettingIterator> (the one instantiation).
// Ownership: borrows the store, which must outlive it.
template <class Store>
class VYDSubsectionSettings : public SubsectionStore {
 public:
  VYDSubsectionSettings(Store* store, UText<UTF8> section);

  CopiedUString<UTF8> GetString(UText<UTF8> name, bool& found, bool* flag) override;
  bool SetString(UText<UTF8> name, UText<UTF8> text) override;
  bool SetStringRaw(UText<UTF8> name, UText<UTF8> text) override;
  std::uint32_t GetNumber(UText<UTF8> name, bool& found) override;
  bool SetNumber(UText<UTF8> name, std::uint32_t value) override;
  std::uint64_t GetNumber64(UText<UTF8> name, bool& found, std::uint32_t flags) override;
  bool SetNumber64(UText<UTF8> name, std::uint64_t value) override;
  std::int64_t GetSignedNumber64(UText<UTF8> name, bool& found, std::uint32_t flags) override;
  bool SetSignedNumber64(UText<UTF8> name, std::int64_t value) override;
  bool GetBool(UText<UTF8> name, bool& found) override;
  bool SetBool(UText<UTF8> name, bool value) override;
  FileLocation GetPath(UText<UTF8> name, bool& found) override;
  bool SetPath(UText<UTF8> name, const FileLocation& path) override;
  bool Flush() override;
  bool FlushSetting(UText<UTF8> name) override;

 private:
  Store* store_;
  CopiedUString<UTF8> section_;
};

extern template class VYDSubsectionSettings<SettingStore<WindowsPlatform::WindowsSettingIterator>>;
