/*
 * Reads a request's "Range" header and decides how a file of known size answers it.
 * ParseRangeHeader handles ranges with a first position and raises for the rest;
 * ResolveRangeRequest turns those failures into answers, and looks for a suffix range only after
 * the strict parse has found no numeral.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/ByteRange.h"

#include <optional>

#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

constexpr UText<UTF8> kUnit = "bytes=";

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

UText<UTF8> Trimmed(UText<UTF8> text) noexcept {
  const char* begin = text.begin();
  const char* end = text.end();
  while (begin < end && IsBlank(*begin)) {
    ++begin;
  }
  while (end > begin && IsBlank(end[-1])) {
    --end;
  }
  return UText<UTF8>(begin, end);
}

// The text after "bytes=", or none when the value does not name a range at all.
std::optional<UText<UTF8>> ByteRangeText(const HTTPHeaderMap& headers) {
  const UText<UTF8> value = headers.FindFirst("Range");
  // A value as long as the unit has nothing after it, so a bare "bytes=" counts as no range.
  if (value.Length() <= kUnit.Length() || !StartsWithBytes(value, kUnit)) {
    return std::nullopt;
  }
  return UText<UTF8>(value.begin() + kUnit.Length(), value.end());
}

// The N of a suffix range "bytes=-N" (blanks allowed around both); none for any other value.
std::optional<std::uint64_t> SuffixLength(const HTTPHeaderMap& headers) {
  const std::optional<UText<UTF8>> rangeText = ByteRangeText(headers);
  if (!rangeText) {
    return std::nullopt;
  }
  const UText<UTF8> suffix = Trimmed(*rangeText);
  std::uint64_t length = 0;
  if (suffix.IsEmpty() || *suffix.begin() != '-' ||
      ParseDecimal(Trimmed(UText<UTF8>(suffix.begin() + 1, suffix.end())), length) !=
          NumeralStatus::kValid) {
    return std::nullopt;
  }
  return length;
}

}  // namespace

ByteRange ParseRangeHeader(const HTTPHeaderMap& headers) {
  const std::optional<UText<UTF8>> rangeText = ByteRangeText(headers);
  if (!rangeText) {
    return ByteRange();
  }
  // The first "-" splits the value, so in "0-1,5-6" the last position would be "1,5-6", which is
  // no numeral.
  const char* dash = rangeText->begin();
  while (dash < rangeText->end() && *dash != '-') {
    ++dash;
  }
  if (dash == rangeText->end()) {
    return ByteRange();
  }
  ByteRange range;
  range.first = ParseUInt64(Trimmed(UText<UTF8>(rangeText->begin(), dash)));
  const UText<UTF8> last = Trimmed(UText<UTF8>(dash + 1, rangeText->end()));
  // With nothing after the dash, last keeps kOpenEnd: "bytes=500-" becomes 500 to kOpenEnd.
  if (!last.IsEmpty()) {
    range.last = ParseUInt64(last);
  }
  if (range.first > range.last) {
    throw InvalidRange();
  }
  return range;
}

RangeAnswer ResolveRangeRequest(const HTTPHeaderMap& headers, std::uint64_t size) {
  using Kind = RangeAnswer::Kind;
  ByteRange range;
  try {
    range = ParseRangeHeader(headers);
  } catch (const InvalidRange&) {
    return RangeAnswer{};
  } catch (const NotANumeral&) {
    // A suffix range lands here because the text before its dash is empty.
    const std::optional<std::uint64_t> suffix = SuffixLength(headers);
    if (!suffix) {
      return RangeAnswer{};
    }
    if (*suffix == 0) {
      return RangeAnswer{Kind::kUnsatisfiable, ByteRange()};
    }
    // This also catches every non-zero suffix of an empty file, so size - 1 below cannot wrap
    // around.
    if (*suffix >= size) {
      return RangeAnswer{};
    }
    // For 1,000 bytes and "bytes=-200" this is 800 to 999.
    return RangeAnswer{Kind::kPart, ByteRange{size - *suffix, size - 1}};
  } catch (const NumeralTooLarge&) {
    return RangeAnswer{};
  }
  if (range.IsWhole()) {
    return RangeAnswer{};
  }
  // An empty file has no valid first position, so it is exempt here and its range goes on as a
  // part. The last position is not cut to the size: "bytes=0-5000" for 1,000 bytes leaves with
  // last 5000.
  if (size != 0 && range.first >= size) {
    return RangeAnswer{Kind::kUnsatisfiable, range};
  }
  return RangeAnswer{Kind::kPart, range};
}
