/*
 * Reads a registry value and classifies it as text, number, other or absent. The plain string read
 * is tried first; only when it fails is the hive document searched for the typed value. A value
 * found in neither way leaves the result in its default form, kAbsent.
 */
#include "Shared/Portable/Vantreel/Settings/StoredSettingValue.h"

#include <optional>

#include "Shared/Portable/Vantreel/Data/BinaryFields.h"
#include "Shared/Portable/Vantreel/Platform/HiveDocument.h"
#include "Shared/Portable/Vantreel/Platform/RegistryKeys.h"
#include "Shared/Portable/Vantreel/Platform/RegistryValues.h"

StoredSettingValue ReadStoredSettingValue(RegistryRoot root, UText<UTF8> keyPath,
                                          UText<UTF8> valueName) {
  StoredSettingValue stored;
  if (RegistryReadString(root, keyPath, valueName, stored.text)) {
    stored.form = StoredSettingValue::Form::kText;
    return stored;
  }
  std::optional<HiveValue> value;
  HiveStoreOf(root).Read([&](const HiveDocument& document) {
    if (const HiveValue* found = document.FindValue(keyPath, valueName)) {
      // Copied, because the pointer leads into the document, which is at hand only inside this
      // callback.
      value = *found;
    }
  });
  if (!value) {
    return stored;
  }
  stored.text = CopiedUString<UTF8>(HiveDocument::DataText(*value));
  const ConstByteRange bytes(value->bytes.data(), value->bytes.data() + value->bytes.size());
  // Type and size must both fit, or the value is kOther with number 0. For "dword:0000d037" the
  // bytes 37 d0 00 00 give 53303.
  if (value->type == kRegistryDWord && value->bytes.size() == 4) {
    std::uint32_t number = 0;
    ReadLittleEndian32(bytes, number);
    stored.number = number;
    stored.form = StoredSettingValue::Form::kNumber;
  } else if (value->type == kRegistryQWord && value->bytes.size() == 8) {
    ReadLittleEndian64(bytes, stored.number);
    stored.form = StoredSettingValue::Form::kNumber;
  } else {
    stored.form = StoredSettingValue::Form::kOther;
  }
  return stored;
}
