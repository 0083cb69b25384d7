#include "Shared/Portable/Vantreel/Files/WindowsErrorDescription.h"

#include <cstdio>

#include "Shared/Portable/Vantreel/Text/FormatText.h"
#include "Shared/Portable/Vantreel/Text/WindowsErrorText.h"

CopiedUString<UTF8> WindowsErrorDescription(std::uint32_t code) {
  char hex[16];
  std::snprintf(hex, sizeof(hex), "%x", code);
  return FormatText("Windows Error 0x{e}%: {s}", hex, WindowsErrorText(code));
}
