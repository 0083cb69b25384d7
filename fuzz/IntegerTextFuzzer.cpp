// Numbers as settings, headers, file names and request parameters give them (a ComputerID, a
// port, a size, a sequence number): the decimal, signed and hexadecimal readers agree with what
// the text holds, a value read is written back as the same digits without leading zeros, and the
// blank-skipping and floating-point readers raise nothing but their documented failures.
#include <cmath>
#include <string>
#include <string_view>

#include "Shared/Portable/Vantreel/Text/Errors.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "Shared/Portable/Vantreel/Values/FloatText.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"
#include "fuzz/FuzzSupport.h"

namespace {

bool IsDigit(char c, unsigned base) {
  if (c >= '0' && c <= '9') {
    return true;
  }
  const char lower = static_cast<char>(c | 0x20);
  return base == 16 && lower >= 'a' && lower <= 'f';
}

// The text without its leading zeros ("0" for zeros only), lower case.
std::string Canonical(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') {
    digits.remove_prefix(1);
  }
  std::string text(digits);
  for (char& c : text) {
    c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  }
  return text;
}

// Whether the canonical digits exceed the largest value of 64 bits, compared as text.
bool ExceedsUInt64(const std::string& canonical, unsigned base) {
  const std::string_view most = base == 10 ? "18446744073709551615" : "ffffffffffffffff";
  return canonical.size() > most.size() || (canonical.size() == most.size() && canonical > most);
}

// An unsigned reader against the text: valid exactly for a non-empty text of digits whose value
// fits, and then the value's own digits are the text's; too large only when the run of digits at
// the start overflows 64 bits.
void CheckUnsigned(std::string_view text, unsigned base, NumeralStatus status, UInt64 value) {
  std::size_t run = 0;
  while (run < text.size() && IsDigit(text[run], base)) {
    ++run;
  }
  const bool allDigits = !text.empty() && run == text.size();
  const std::string canonical = Canonical(text.substr(0, run));
  if (status == NumeralStatus::kValid) {
    FUZZ_CHECK(allDigits && !ExceedsUInt64(canonical, base));
    const std::string written = base == 10 ? FormatDecimal(value).Text().StdString()
                                           : FormatHex(value).Text().StdString();
    FUZZ_CHECK(written == canonical);
  } else if (status == NumeralStatus::kTooLarge) {
    // The multiplication for the byte after the run is tested before that byte is, so a run that
    // could not take one more digit is too large even when a non-digit follows.
    FUZZ_CHECK(run > 0 && (ExceedsUInt64(canonical, base) ||
                           (run < text.size() && ExceedsUInt64(canonical + "0", base))));
  } else {
    FUZZ_CHECK(status == NumeralStatus::kNotANumeral);
    FUZZ_CHECK(!allDigits && !ExceedsUInt64(canonical, base));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const UText<UTF8> utext(text.data(), text.data() + text.size());

  UInt64 decimal = 0;
  const NumeralStatus decimalStatus = ParseDecimal<UInt64>(utext, decimal);
  CheckUnsigned(text, 10, decimalStatus, decimal);
  UInt64 hex = 0;
  CheckUnsigned(text, 16, ParseHexadecimal<UInt64>(utext, hex), hex);

  // The raising and defaulting flavours follow the status.
  UInt64 raised = 0;
  const bool read64 = FuzzExpecting<NotANumeral, NumeralTooLarge>([&] { raised = ParseUInt64(utext); });
  FUZZ_CHECK(read64 == (decimalStatus == NumeralStatus::kValid));
  FUZZ_CHECK(!read64 || raised == decimal);
  FUZZ_CHECK(ParseUInt64OrDefault(utext, 7) == (read64 ? decimal : 7));
  UInt32 narrow = 0;
  const NumeralStatus narrowStatus = TryParseUInt32(utext, narrow);
  FUZZ_CHECK((narrowStatus == NumeralStatus::kValid) == (read64 && decimal <= 0xFFFFFFFFu));
  FUZZ_CHECK(narrowStatus != NumeralStatus::kValid || narrow == decimal);
  FUZZ_CHECK(ParseUInt32OrDefault(utext, 7) ==
             (narrowStatus == NumeralStatus::kValid ? narrow : 7u));

  // Signed: a sign, then what the unsigned reader reads, within the range of 64 bits.
  Int64 signedValue = 0;
  const NumeralStatus signedStatus = ParseSignedDecimal<Int64>(utext, signedValue);
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view magnitude =
      !text.empty() && (negative || text.front() == '+') ? text.substr(1) : text;
  UInt64 unsignedMagnitude = 0;
  const NumeralStatus magnitudeStatus = ParseDecimal<UInt64>(
      UText<UTF8>(magnitude.data(), magnitude.data() + magnitude.size()), unsignedMagnitude);
  if (signedStatus == NumeralStatus::kValid) {
    FUZZ_CHECK(magnitudeStatus == NumeralStatus::kValid);
    const std::string written = FormatDecimal(signedValue).Text().StdString();
    const std::string expected = Canonical(magnitude);
    FUZZ_CHECK(written == (negative && expected != "0" ? "-" + expected : expected));
  } else if (magnitudeStatus == NumeralStatus::kValid) {
    FUZZ_CHECK(signedStatus == NumeralStatus::kTooLarge);
    FUZZ_CHECK(unsignedMagnitude >= (UInt64(1) << 63));
  }

  // The lenient reader: the digits left after the blanks, when they fit 32 bits; else 0.
  std::string withoutBlanks;
  for (const char c : text) {
    if (c != ' ') {
      withoutBlanks += c;
    }
  }
  UInt32 lenient = 0;
  const NumeralStatus lenientStatus = TryParseUInt32(UText<UTF8>(withoutBlanks), lenient);
  FUZZ_CHECK(ParseUInt32IgnoringBlanks(utext) ==
             (lenientStatus == NumeralStatus::kValid ? lenient : 0u));

  // Floating point: a reading, or NotAFloatingPoint; the digits of a numeral (not a name such as
  // "inf") give an infinite value exactly when the reading is flagged as overflow.
  FloatReading reading;
  if (FuzzExpecting<NotAFloatingPoint>([&] { reading = ParseFloat(utext); })) {
    const bool name = text.find_first_of("nN") != std::string_view::npos;
    FUZZ_CHECK(name ||
               std::isinf(reading.value) == ((reading.status & FloatReading::kOverflow) != 0));
    FUZZ_CHECK(std::isnan(reading.resolution) || reading.resolution >= 0);
    FuzzExpecting<TooLargeForStandardNotation>(
        [&] { static_cast<void>(FormatFloat(reading.value, reading.resolution)); });
  }
  return 0;
}
