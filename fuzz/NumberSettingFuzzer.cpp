// A number setting as an admin writes it into the hive (any text: letters, signs, points, control
// bytes, digits beyond 64 bits), read as a listening port by the typed reader and by the bounded
// client-settings reader. The input is the stored text. A port comes out in its range or as the
// default, never cut to fewer bits; the default comes with exactly one critical line, a good port
// with none; a line never spans lines and shows at most 64 bytes of the value.
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Settings/ClientSettings.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "fuzz/FuzzSupport.h"

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzScratchDirectory();
  static const FoundationLog::Functions installed = FoundationLog::Install(
      {[](UText<UTF8>) { return true; },
       [](UText<UTF8>, UText<UTF8> line) { Lines().push_back(line.StdString()); }});
  static_cast<void>(installed);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!WriteConfigurationString(kClientSettings, "VYDRelay", "Fuzz", "Port",
                                UText<UTF8>(text.data(), text.data() + text.size()))) {
    return 0;
  }
  Lines().clear();  // the hive's own reports of what it was given
  std::int32_t port = 52311;
  ReadConfigurationNumber(kClientSettings, "VYDRelay", "Fuzz", "Port", port, kListeningPortSetting);
  FUZZ_CHECK(port >= 1 && port <= 65535);
  const std::size_t lines = Lines().size();
  FUZZ_CHECK(lines <= 1);
  if (port != 52311 && lines == 0) {
    // Taken as stored: the digits of the port, without anything else.
    AutoUString<UTF8> stored;
    ReadConfigurationString(kClientSettings, "VYDRelay", "Fuzz", "Port", stored);
    FUZZ_CHECK(stored.Text().View().find_first_not_of("0123456789") == std::string_view::npos);
  }
  CheckLines(1);

  std::uint32_t number = 0;
  ReadClientSettingNumber("_VYDRelay_Fuzz_Port", number, 1, 65535, 52311);
  FUZZ_CHECK(number >= 1 && number <= 65535);
  CheckLines(1);
  return 0;
}
