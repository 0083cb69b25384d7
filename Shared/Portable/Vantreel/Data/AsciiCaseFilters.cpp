/*
 * Maps ASCII letters through two 256-entry tables computed at compile time, one per direction. The
 * filters, the free copy functions and the string helper all end in the same table-driven loop,
 * which advances both ranges as it goes, so a caller can resume with fresh output room.
 */
#include "Shared/Portable/Vantreel/Data/AsciiCaseFilters.h"

#include <array>

namespace Ascii {
namespace {

using CaseTable = std::array<char, 256>;

// The 256-entry table mapping the letters first..first+25 to the other case.
constexpr CaseTable MakeCaseTable(unsigned first, int shift) {
  CaseTable table{};
  for (unsigned b = 0; b < 256; ++b) {
    const bool isLetter = b >= first && b < first + 26;
    // For lowering, first is 65 and shift is 32, so 'A' (65) becomes 97; '[' (91) lies just past
    // the range and maps to itself.
    table[b] = static_cast<char>(isLetter ? static_cast<int>(b) + shift : static_cast<int>(b));
  }
  return table;
}

constexpr CaseTable kLowering = MakeCaseTable('A', 'a' - 'A');
constexpr CaseTable kRaising = MakeCaseTable('a', 'A' - 'a');

void MapCopy(const CaseTable& table, ConstByteRange& input, MutableByteRange& output) noexcept {
  while (input.begin < input.end && output.position < output.end) {
    *output.position++ = table[static_cast<unsigned char>(*input.begin++)];
  }
}

}  // namespace

void LowerCaseCopy(ConstByteRange& input, MutableByteRange& output) noexcept {
  MapCopy(kLowering, input, output);
}

void UpperCaseCopy(ConstByteRange& input, MutableByteRange& output) noexcept {
  MapCopy(kRaising, input, output);
}

std::string UpperCaseString(UText<UTF8> bytes) {
  std::string result(bytes.Length(), '\0');
  ConstByteRange input(bytes);
  // The output is exactly as long as the input, so one pass converts everything.
  MutableByteRange output(result.data(), result.data() + result.size());
  UpperCaseCopy(input, output);
  return result;
}

CaseLoweringFilter& CaseLoweringFilter::Instance() {
  static CaseLoweringFilter instance;
  return instance;
}

CaseRaisingFilter& CaseRaisingFilter::Instance() {
  static CaseRaisingFilter instance;
  return instance;
}

}  // namespace Ascii
