/*
 * Maps charset names in two independent ways. Converter names go through fixed families and ICU's
 * alias data to get the label to publish; incoming labels are lower-cased and looked up in a small
 * sorted table, so that two spellings can be compared without asking ICU.
 */
#include "Shared/Portable/Vantreel/Text/CharsetNames.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "Shared/Portable/Vantreel/Text/TextCompare.h"

namespace {

constexpr const char* kKoreanNames[] = {
    "windows-949-2000", "windows-949", "KS_C_5601-1987", "KS_C_5601-1989", "KSC_5601",
    "csKSC56011987",    "korean",      "iso-ir-149",     "ms949",          "x-KSC5601",
};
constexpr const char* kThaiNames[] = {
    "windows-874-2000", "TIS-620", "windows-874", "MS874", "x-windows-874",
};

template <std::size_t N>
bool MatchesAny(const char* name, const char* const (&names)[N]) {
  return std::any_of(std::begin(names), std::end(names), [name](const char* candidate) {
    return ucnv_compareNames(name, candidate) == 0;
  });
}

// A name that ICU's alias data holds for the converter of `name` under `standard`, or null.
const char* StandardName(const char* name, const char* standard) {
  // A fresh status for each lookup keeps one failed standard from affecting the next; failure,
  // null and an empty name all become null, so the caller can simply try its next choice.
  UErrorCode status = U_ZERO_ERROR;
  const char* found = ucnv_getStandardName(name, standard, &status);
  return U_SUCCESS(status) && found != nullptr && *found != 0 ? found : nullptr;
}

struct Alias {
  std::string_view alias;
  std::string_view canonical;
};

constexpr std::string_view kASCII = "us-ascii";
constexpr std::string_view kLatin1 = "iso-8859-1";

// Sorted by alias, byte-wise.
constexpr std::array<Alias, 18> kAliases = {{
    {"ansi_x3.4-1968", kASCII},
    {"ansi_x3.4-1986", kASCII},
    {"ascii", kASCII},
    {"cp367", kASCII},
    {"cp819", kLatin1},
    {"csascii", kASCII},
    {"csisolatin1", kLatin1},
    {"ibm367", kASCII},
    {"ibm819", kLatin1},
    {"iso-ir-100", kLatin1},
    {"iso-ir-6", kASCII},
    {"iso646-us", kASCII},
    {"iso_646.irv:1991", kASCII},
    {"iso_8859-1", kLatin1},
    {"iso_8859-1:1987", kLatin1},
    {"l1", kLatin1},
    {"latin1", kLatin1},
    {"us", kASCII},
}};
// The binary search in CanonicalLabel relies on this order, so a misplaced new alias stops the
// build. Order is by byte: "iso-ir-100" precedes "iso-ir-6", and '_' sorts after '-' and the
// digits.
static_assert(std::is_sorted(kAliases.begin(), kAliases.end(),
                             [](const Alias& a, const Alias& b) { return a.alias < b.alias; }));

}  // namespace

const ConstData<48>& UTF8CharacterSetNameData() {
  static const ConstData<48> name(UText<UTF8>("UTF-8"));
  return name;
}

std::string IANACharsetName(const char* converterName) {
  // Tested before ICU's standard names so that the fixed Korean label wins whatever those hold;
  // the Thai family below is only a fallback. The name must not be null, since the last step
  // builds a string from it.
  if (MatchesAny(converterName, kKoreanNames)) {
    return "windows-949-2000";
  }
  if (const char* mime = StandardName(converterName, "MIME")) {
    return mime;
  }
  if (const char* iana = StandardName(converterName, "IANA")) {
    return iana;
  }
  if (MatchesAny(converterName, kThaiNames)) {
    return "windows-874-2000";
  }
  return converterName;
}

std::string DefaultCharsetIANAName() { return IANACharsetName(ucnv_getDefaultName()); }

ConstData<48> CanonicalLabel(UText<UTF8> label) {
  const std::string_view original = label.View();
  ConstData<48> lowered;
  // Must come before the transform: it rejects a label over 48 bytes before anything is written to
  // the buffer.
  lowered.SetLength(original.size());
  std::transform(original.begin(), original.end(), lowered.Buffer(), AsciiLowerCase);
  const std::string_view text = lowered.Text().View();
  const auto found =
      std::lower_bound(kAliases.begin(), kAliases.end(), text,
                       [](const Alias& entry, std::string_view key) { return entry.alias < key; });
  // lower_bound gives the first entry not less than the key, so equality still has to be checked:
  // "latin2" lands on "us" and is returned as it is. "Latin1" finds "latin1" and becomes
  // "iso-8859-1", while "ISO-8859-1" has no entry and reaches the same text by lower-casing alone.
  if (found != kAliases.end() && found->alias == text) {
    return ConstData<48>(UText<UTF8>(found->canonical));
  }
  return lowered;
}

bool EquivalentLabels(UText<UTF8> a, UText<UTF8> b) {
  return TextEqualsIgnoringCase(CanonicalLabel(a), CanonicalLabel(b));
}
