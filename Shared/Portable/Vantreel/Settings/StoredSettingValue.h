#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Platform/RegistryKey.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// A client setting's stored value in whichever form the hive file holds it (Platform/
// HiveDocument.h): the readers of numbers take a text and the relay's own typed form alike, and
// name any other form in their bad-value line as an admin wrote it.
struct StoredSettingValue {
  enum class Form : std::uint8_t {
    kAbsent,  // no key or no value
    kText,    // a REG_SZ
    kNumber,  // a REG_DWORD of 4 bytes or a REG_QWORD of 8 (dword:, hex(b):)
    kOther,   // any other type or size (hex:, hex(2):, ...)
  };
  Form form = Form::kAbsent;
  // kText: the text as RegistryReadString gives it. kNumber and kOther: the data as the file's
  // line writes it after "=" ("dword:0000d037", "hex:37,d0").
  CopiedUString<UTF8> text;
  // kNumber: the little-endian number.
  std::uint64_t number = 0;
};

// Reads the value; raises nothing. A REG_SZ costs one read of the hive, any other form two.
// Threads: any thread.
StoredSettingValue ReadStoredSettingValue(RegistryRoot root, UText<UTF8> keyPath,
                                          UText<UTF8> valueName);
