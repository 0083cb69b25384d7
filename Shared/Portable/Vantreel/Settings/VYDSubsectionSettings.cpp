/*
 * Gives typed access to the settings of one section on top of a store that holds only dated texts.
 * The setters format their value as decimal or path text and pass it to SetString, which dates it
 * with the current time; SetStringRaw alone bypasses the date. The getters go through GetString
 * and parse what it returns, so a text that does not parse is reported as not found, with a zero
 * or false result. The store is held by pointer and must outlive this object.
 */
#include "Shared/Portable/Vantreel/Settings/VYDSubsectionSettings.h"

#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

template <class Store>
VYDSubsectionSettings<Store>::VYDSubsectionSettings(Store* store, UText<UTF8> section)
    : store_(store), section_(section) {}

template <class Store>
CopiedUString<UTF8> VYDSubsectionSettings<Store>::GetString(UText<UTF8> name, bool& found,
                                                            bool* flag) {
  if (flag != nullptr) {
    *flag = false;
  }
  found = false;
  auto setting = store_->FindSetting(section_, name);
  // A deleted setting still exists through its date, so Exists alone would let it pass as an empty
  // text; IsDeleted rules it out. The handle is null when the section or the name is empty.
  if (setting == nullptr || setting->AtEnd() || !setting->Exists() || setting->IsDeleted()) {
    return CopiedUString<UTF8>();
  }
  found = true;
  return CopiedUString<UTF8>(setting->Value());
}

template <class Store>
bool VYDSubsectionSettings<Store>::SetString(UText<UTF8> name, UText<UTF8> text) {
  bool skipped = false;
  // A stored date later than the current time makes the store skip the write. The caller then sees
  // false, the same as for a failed write, since `skipped` is not passed on.
  return store_->SetSetting(section_, name, text, CurrentTime(), skipped);
}

template <class Store>
bool VYDSubsectionSettings<Store>::SetStringRaw(UText<UTF8> name, UText<UTF8> text) {
  return store_->WriteValue(section_, name, text);
}

template <class Store>
std::uint32_t VYDSubsectionSettings<Store>::GetNumber(UText<UTF8> name, bool& found) {
  const CopiedUString<UTF8> text = GetString(name, found, nullptr);
  UInt32 value = 0;
  found = found && TryParseUInt32(text, value) == NumeralStatus::kValid;
  return found ? value : 0;
}

template <class Store>
bool VYDSubsectionSettings<Store>::SetNumber(UText<UTF8> name, std::uint32_t value) {
  return SetString(name, FormatDecimal(static_cast<UInt32>(value)));
}

template <class Store>
std::uint64_t VYDSubsectionSettings<Store>::GetNumber64(UText<UTF8> name, bool& found,
                                                        std::uint32_t) {
  const CopiedUString<UTF8> text = GetString(name, found, nullptr);
  UInt64 value = 0;
  found = found && ParseDecimal<UInt64>(text, value) == NumeralStatus::kValid;
  return found ? value : 0;
}

template <class Store>
bool VYDSubsectionSettings<Store>::SetNumber64(UText<UTF8> name, std::uint64_t value) {
  return SetString(name, FormatDecimal(static_cast<UInt64>(value)));
}

template <class Store>
std::int64_t VYDSubsectionSettings<Store>::GetSignedNumber64(UText<UTF8> name, bool& found,
                                                             std::uint32_t flags) {
  const CopiedUString<UTF8> text = GetString(name, found, nullptr);
  if (!found) {
    return 0;
  }
  Int64 value = 0;
  if (ParseSignedDecimal<Int64>(text, value) == NumeralStatus::kValid) {
    return value;
  }
  // Reads back a negative number that SetSignedNumber64 stored as unsigned: -1 is kept as
  // 18446744073709551615, which is beyond the signed range, parses as unsigned and converts back
  // to -1. Without kAcceptUnsigned such a text counts as not found.
  UInt64 unsignedValue = 0;
  found = (flags & kAcceptUnsigned) != 0 &&
          ParseDecimal<UInt64>(text, unsignedValue) == NumeralStatus::kValid;
  return found ? static_cast<std::int64_t>(unsignedValue) : 0;
}

template <class Store>
bool VYDSubsectionSettings<Store>::SetSignedNumber64(UText<UTF8> name, std::int64_t value) {
  return SetNumber64(name, static_cast<std::uint64_t>(value));
}

template <class Store>
bool VYDSubsectionSettings<Store>::GetBool(UText<UTF8> name, bool& found) {
  const std::uint32_t value = GetNumber(name, found);
  // Only "0" and "1" are booleans: a stored 2 is reported as not found, not as true.
  found = found && value <= 1;
  return found && value == 1;
}

template <class Store>
bool VYDSubsectionSettings<Store>::SetBool(UText<UTF8> name, bool value) {
  return SetNumber(name, value ? 1 : 0);
}

template <class Store>
FileLocation VYDSubsectionSettings<Store>::GetPath(UText<UTF8> name, bool& found) {
  const CopiedUString<UTF8> text = GetString(name, found, nullptr);
  return found ? PathSettingLocation(text) : FileLocation();
}

template <class Store>
bool VYDSubsectionSettings<Store>::SetPath(UText<UTF8> name, const FileLocation& path) {
  return SetString(name, path.Text());
}

template <class Store>
bool VYDSubsectionSettings<Store>::Flush() {
  return store_->FlushSection(section_);
}

template <class Store>
bool VYDSubsectionSettings<Store>::FlushSetting(UText<UTF8> name) {
  return store_->FlushSetting(section_, name);
}

// The member bodies are in this source file, so a store of another type needs its own
// instantiation here, or its users fail to link.
template class VYDSubsectionSettings<SettingStore<WindowsPlatform::WindowsSettingIterator>>;
