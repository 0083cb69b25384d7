// A number setting as an admin writes it into the hive, in any form the file holds: a text
// (letters, signs, points, control bytes, digits beyond 64 bits) or a value of a type with any
// bytes (dword:, hex(b):, hex:, hex(N):), read as a listening port by the typed reader and by the
// bounded client-settings reader. The input is a byte choosing the form, then the text or the
// value's bytes. A port comes out in its range or as the default, never cut to fewer bits; a
// default comes with at most one critical line (once for each value), a good port with none; a
// line never spans lines and shows at most 64 bytes of the value.
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Platform/HiveDocument.h"
#include "Shared/Portable/Vantreel/Platform/RegistryKeys.h"
#include "Shared/Portable/Vantreel/Settings/ClientSettings.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "fuzz/FuzzSupport.h"

namespace {

constexpr const char* kKeyPath =
    "Software\\Tarvok\\DididaririRaderi\\Settings\\Client\\_VYDRelay_Fuzz_Port";
// The types a value may have: REG_DWORD, REG_QWORD, REG_BINARY, REG_EXPAND_SZ.
constexpr std::uint32_t kTypes[] = {4, 11, 3, 2};

std::vector<std::string>& Lines() {
  static std::vector<std::string> lines;
  return lines;
}

void CheckLines(std::size_t most) {
  FUZZ_CHECK(Lines().size() <= most);
  for (const std::string& line : Lines()) {
    for (const char c : line) {
      FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    }
    // The fixed words, the name, 64 bytes of the value with "...", the range and the default.
    FUZZ_CHECK(line.size() <= 300);
  }
  Lines().clear();
}

// The little-endian number of a DWORD's 4 or a QWORD's 8 bytes, as the reader takes it; -1 for
// any other value.
long long NumberOf(std::uint32_t type, std::string_view bytes) {
  if (!((type == 4 && bytes.size() == 4) || (type == 11 && bytes.size() == 8))) {
    return -1;
  }
  unsigned long long number = 0;
  for (std::size_t i = bytes.size(); i > 0; --i) {
    number = number << 8 | static_cast<unsigned char>(bytes[i - 1]);
  }
  return number > 65535 ? -1 : static_cast<long long>(number);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzScratchDirectory();
  static const FoundationLog::Functions installed = FoundationLog::Install(
      {[](UText<UTF8>) { return true; },
       [](UText<UTF8>, UText<UTF8> line) { Lines().push_back(line.StdString()); }});
  static_cast<void>(installed);
  FuzzInput input(data, size);
  const std::uint8_t form = input.TakeByte();
  const std::string_view bytes = input.Rest();
  const bool text = form % 2 == 0;
  const std::uint32_t type = kTypes[form / 2 % 4];
  if (text) {
    if (!WriteConfigurationString(kClientSettings, "VYDRelay", "Fuzz", "Port",
                                  UText<UTF8>(bytes.data(), bytes.data() + bytes.size()))) {
      return 0;
    }
  } else if (HiveStoreOf(RegistryRoot::kLocalMachine).Update([&](HiveDocument& document) {
               return document.SetValue(kKeyPath, "value", HiveValue{type, std::string(bytes)});
             }) != 0) {
    return 0;
  }
  Lines().clear();  // the hive's own reports of what it was given
  std::int32_t port = 52311;
  ReadConfigurationNumber(kClientSettings, "VYDRelay", "Fuzz", "Port", port, kListeningPortSetting);
  FUZZ_CHECK(port >= 1 && port <= 65535);
  const std::size_t lines = Lines().size();
  FUZZ_CHECK(lines <= 1);
  if (port != 52311 && lines == 0) {
    if (text) {
      // Taken as stored: the digits of the port, without anything else.
      AutoUString<UTF8> stored;
      ReadConfigurationString(kClientSettings, "VYDRelay", "Fuzz", "Port", stored);
      FUZZ_CHECK(stored.Text().View().find_first_not_of("0123456789") == std::string_view::npos);
    } else {
      FUZZ_CHECK(NumberOf(type, bytes) == port);
    }
  }
  CheckLines(1);

  std::uint32_t number = 0;
  ReadClientSettingNumber("_VYDRelay_Fuzz_Port", number, 1, 65535, 52311);
  FUZZ_CHECK(number >= 1 && number <= 65535);
  CheckLines(1);
  return 0;
}
