#include "Shared/Portable/Vantreel/Charsets/ContentCharacterSet.h"

#include <exception>
#include <optional>

#include "Shared/Portable/Vantreel/Charsets/PmfEncodingSources.h"
#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Text/CharsetNames.h"
#include "Shared/Portable/Vantreel/Text/ICUConverter.h"

namespace {

// False only for a charset that ICU opens and that maps some printable ASCII byte to anything but
// itself, in either direction.
bool KeepsPrintableASCII(const std::string& name) {
  std::optional<ICUConverter> converter;
  try {
    converter.emplace(name, InvalidCharacterAction::StopOnInvalidCharacter);
  } catch (const ICUResult&) {
    return true;
  }
  std::string printable;
  for (char byte = 0x20; byte < 0x7F; ++byte) {
    printable += byte;
  }
  AutoUString<UTF8> encoded;
  AutoUString<UTF8> decoded;
  return converter->FromUTF8(printable, encoded).Succeeded() && encoded == printable &&
         converter->ToUTF8(printable, decoded).Succeeded() && decoded == printable;
}

// The masthead's value in a log line: printable ASCII as is, any other byte as "?".
std::string Printable(const std::string& value) {
  std::string text = value;
  for (char& byte : text) {
    if (byte < 0x20 || byte > 0x7E) {
      byte = '?';
    }
  }
  return text;
}

// Source 1: the masthead's value, or empty.
std::string MastheadCharset() {
  try {
    std::string value = PmfEncodingSources::ReadMastheadCharset();
    if (value.empty() || KeepsPrintableASCII(value)) {
      return value;
    }
    if (FoundationLog::IsEnabled(kCriticalChannel)) {
      FoundationLog::Write(kCriticalChannel, "Refused the masthead's PMF character set \"" +
                                                 Printable(value) +
                                                 "\": it does not keep ASCII text unchanged");
    }
  } catch (const std::exception&) {
    // No masthead, an unreadable one or one without the header: the settings decide.
  }
  return std::string();
}

}  // namespace

std::string DeterminePmfEncodingName() {
  std::string name = MastheadCharset();
  if (name.empty()) {
    const std::string deployment =
        PmfEncodingSources::ReadEncodingSetting("DeploymentEncoding", "");
    name = PmfEncodingSources::ReadEncodingSetting("PmfEncoding", deployment);
  }
  if (name.empty()) {
    name = DefaultCharsetIANAName();
  }
  return name;
}
