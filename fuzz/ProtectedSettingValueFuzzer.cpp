// Password settings as an admin or another tool leaves them, "{obf}" and the Base64 of a protected
// blob or plain text: a text without the marker reads as itself; one with it reads as its plain
// text or raises Windows::Error EBADMSG (74), whatever the bytes; and any text, protected, is
// marked and reads back as itself. The machine key lies in the run's scratch state root.
#include <cerrno>
#include <string_view>

#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Settings/ProtectedSettingValues.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzScratchDirectory();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const UText<UTF8> value(text.data(), text.data() + text.size());
  const bool isProtected = IsProtectedSettingValue(value);
  FUZZ_CHECK(isProtected == text.starts_with("{obf}"));
  try {
    const CopiedUString<UTF8> plain = UnprotectSettingValue(value);
    FUZZ_CHECK(isProtected || plain.Text() == value);
  } catch (const Windows::Error& error) {
    FUZZ_CHECK(isProtected && error.Code() == EBADMSG);
  } catch (...) {
    FuzzUnexpectedException();
  }
  const CopiedUString<UTF8> stored = ProtectSettingValue(value);
  FUZZ_CHECK(IsProtectedSettingValue(stored.Text()));
  if (!isProtected) {
    FUZZ_CHECK(UnprotectSettingValue(stored.Text()).Text() == value);
  } else {
    FUZZ_CHECK(stored.Text() == value);
  }
  return 0;
}
