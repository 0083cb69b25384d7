/*
 * Packs six hexadecimal octets into one integer and unpacks them again. Parsing shifts the value
 * left by eight bits for each octet, so the first one read ends up highest; formatting walks from
 * the highest octet down, which restores the text order.
 */
#include "Shared/Portable/Vantreel/Values/MACAddressText.h"

#include "Shared/Portable/Vantreel/Text/TextSearch.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

constexpr int kOctets = 6;
constexpr std::size_t kMaximumTextBytes = 17;

// An octet too large for any integer is above ff as well.
std::uint64_t ParseOctet(UText<UTF8> octet) {
  UInt64 value = 0;
  const NumeralStatus status = ParseHexadecimal<UInt64>(octet, value);
  if (status == NumeralStatus::kNotANumeral) {
    throw NotANumeral();
  }
  if (status == NumeralStatus::kTooLarge || value > 0xFF) {
    throw NotAMACAddress();
  }
  return value;
}

}  // namespace

std::uint64_t ParseMACAddress(UText<UTF8> text) {
  if (text.Length() > kMaximumTextBytes) {
    throw NotAMACAddress();
  }
  std::uint64_t value = 0;
  const char* position = text.begin();
  // Five octets must each be followed by a dash; the sixth takes the rest of the text, so an extra
  // dash lands in it and fails as a non-hexadecimal byte.
  for (int i = 0; i < kOctets - 1; ++i) {
    const UText<UTF8> rest(position, text.end());
    const std::uint32_t dash = Find(rest, "-");
    if (dash == kNotFound) {
      throw NotAMACAddress();
    }
    value = value << 8 | ParseOctet(UText<UTF8>(position, position + dash));
    position += dash + 1;
  }
  return value << 8 | ParseOctet(UText<UTF8>(position, text.end()));
}

ConstData<17> FormatMACAddress(std::uint64_t value) {
  ConstData<17> text;
  char* out = text.Buffer();
  for (int i = kOctets - 1; i >= 0; --i) {
    // The minimum of 2 guarantees both characters copied below: 5 gives "05". Bits 48-63 of the
    // value are never looked at.
    const ConstData<8> octet = FormatHex<UInt32>(static_cast<UInt32>(value >> (8 * i)) & 0xFF, 2);
    *out++ = octet.Text().begin()[0];
    *out++ = octet.Text().begin()[1];
    if (i != 0) {
      *out++ = '-';
    }
  }
  text.SetLength(kMaximumTextBytes);
  return text;
}
