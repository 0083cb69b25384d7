/*
 * Turns a type name and then a subtype name into one number by two table lookups: the index found
 * for the type selects the subtype table, and both indexes are combined into the code. The tables
 * are constants whose order is checked at compile time, and no state is kept between calls. The
 * numbers do not follow the order of the names, so a name can be inserted without renumbering the
 * others.
 */
#include "Shared/Portable/Vantreel/HTTP/MIME/MediaTypes.h"

#include <algorithm>
#include <span>
#include <string_view>

#include "Shared/Portable/Vantreel/HTTP/HeaderNameTable.h"

namespace {

using SubtypeEntry = HeaderNameEntry<std::uint32_t>;

// Each table is sorted by name; names that share an index are aliases.
constexpr SubtypeEntry kTextSubtypes[] = {
    {"enriched", 4},
    {"html", 3},
    {"plain", 0},
    {"rfc822-headers", 5},
    {"richtext", 1},
    {"rtf", 6},
    {"tab-separated-values", 2},
};
// "x-bmp" has to keep index 6, since kMediaTypeImageXBMP is 1 × 4096 + 6 = 4102.
constexpr SubtypeEntry kImageSubtypes[] = {
    {"g3fax", 2}, {"gif", 1}, {"ief", 3}, {"jpeg", 0}, {"tiff", 4}, {"x-bmp", 6}, {"x-pict", 5},
};
constexpr SubtypeEntry kAudioSubtypes[] = {
    {"basic", 0}, {"x-aiff", 1}, {"x-midi", 4}, {"x-mpeg", 3}, {"x-wav", 2},
};
// Four names share three indexes, because "x-mpeg" is an alias of "mpeg"; the count given in
// kSubtypeTables is therefore 3.
constexpr SubtypeEntry kVideoSubtypes[] = {
    {"mpeg", 0},
    {"quicktime", 1},
    {"x-mpeg", 0},
    {"x-msvideo", 2},
};
// The indexes run from 0 to 46 without a gap. A new subtype takes the next one and raises the
// count in kSubtypeTables, while an alias repeats an index and leaves the count alone.
constexpr SubtypeEntry kApplicationSubtypes[] = {
    {"activemessage", 9},
    {"andrew-inset", 4},
    {"applefile", 11},
    {"atomicmail", 3},
    {"dca-rft", 8},
    {"dec-dx", 7},
    {"mac-binhex40", 12},
    {"macwriteii", 18},
    {"msword", 19},
    {"news-message-id", 13},
    {"news-transmission", 14},
    {"octet-stream", 0},
    {"oda", 2},
    {"pdf", 16},
    {"pgp-encrypted", 21},
    {"pgp-keys", 22},
    {"pgp-signature", 23},
    {"pkcs7-signature", 24},
    {"postscript", 1},
    {"remote-printing", 20},
    {"rtf", 10},
    {"slate", 5},
    {"vnd.ms-excel", 25},
    {"wita", 6},
    {"wordperfect5.1", 15},
    {"x-applescript", 26},
    {"x-compress", 30},
    {"x-compressed", 30},
    {"x-excel", 25},
    {"x-gzip", 27},
    {"x-hqx", 12},
    {"x-macbinary", 29},
    {"x-pdf", 16},
    {"x-pkcs7-signature", 24},
    {"x-plomet-module", 44},
    {"x-plomet-windows-edit", 34},
    {"x-plomet-windows-findfile", 32},
    {"x-plomet-windows-registry", 35},
    {"x-plomet-windows-script", 36},
    {"x-plomet-windows-shell", 33},
    {"x-python", 43},
    {"x-sh", 42},
    {"x-stuffit", 28},
    {"x-tar", 31},
    {"x-tarvok-analysis-template", 37},
    {"x-tarvok-itclient-action", 38},
    {"x-tarvok-itclient-analysis", 39},
    {"x-tarvok-itclient-property", 40},
    {"x-tarvok-itclient-property-reference", 41},
    {"x-tarvok-qzastinstructions", 46},
    {"x-x509-user-cert", 45},
    {"x-zip", 17},
    {"zip", 17},
};
// The indexes of "mixed", "digest", "related", "signed" and "x-directory2" are also fixed by the
// kMediaTypeMultipart constants of the header.
constexpr SubtypeEntry kMultipartSubtypes[] = {
    {"alternative", 1},    {"appledouble", 4},   {"byteranges", 5}, {"digest", 2},
    {"encrypted", 7},      {"form-data", 8},     {"header-set", 6}, {"mixed", 0},
    {"parallel", 3},       {"related", 9},       {"report", 10},    {"signed", 11},
    {"voice-message", 12}, {"x-directory2", 13},
};
constexpr SubtypeEntry kMessageSubtypes[] = {
    {"delivery-status", 5}, {"external-body", 2}, {"http", 4}, {"news", 3},
    {"partial", 1},         {"rfc822", 0},
};
constexpr SubtypeEntry kTypes[] = {
    {"application", 4}, {"audio", 2}, {"image", 1}, {"message", 6},
    {"multipart", 5},   {"text", 0},  {"video", 3},
};

// One top-level type's table and the number of its subtype indexes.
struct SubtypeTable {
  std::span<const SubtypeEntry> entries;
  // One more than the highest index, not the number of names, so that it is free to stand for an
  // unknown subtype.
  std::uint32_t count;
};
// The position is the top-level index, so the order must follow the numbers in kTypes: text first,
// message last.
constexpr SubtypeTable kSubtypeTables[] = {
    {kTextSubtypes, 7},    {kImageSubtypes, 7},        {kAudioSubtypes, 5},
    {kVideoSubtypes, 3},   {kApplicationSubtypes, 47}, {kMultipartSubtypes, 14},
    {kMessageSubtypes, 6},
};

constexpr bool IsSortedByName(std::span<const SubtypeEntry> table) {
  return std::is_sorted(table.begin(), table.end(),
                        [](const SubtypeEntry& a, const SubtypeEntry& b) {
                          // Compares characters, not pointers; a hyphen sorts before letters and a
                          // name before its own extensions, as "x-compress" before "x-compressed".
                          return std::string_view(a.name) < std::string_view(b.name);
                        });
}
static_assert(IsSortedByName(kTypes));
static_assert(std::all_of(std::begin(kSubtypeTables), std::end(kSubtypeTables),
                          [](const SubtypeTable& t) { return IsSortedByName(t.entries); }));

}  // namespace

std::uint32_t MediaTypeIndex(UText<UTF8> typeName) noexcept {
  const std::uint32_t* index =
      HeaderNameTable::Find(std::span<const SubtypeEntry>(kTypes), typeName);
  return index != nullptr ? *index : kMediaTypeOther;
}

std::uint32_t MediaTypeCode(std::uint32_t typeIndex, UText<UTF8> subtypeName) noexcept {
  // Also keeps the index below inside kSubtypeTables, which has entries for 0 to 6 only.
  if (typeIndex >= kMediaTypeOther) {
    return kMediaTypeOther * 4096;
  }
  const SubtypeTable& table = kSubtypeTables[typeIndex];
  const std::uint32_t* index = HeaderNameTable::Find(table.entries, subtypeName);
  // "x-zip" under application gives 4 × 4096 + 17 = 16401; an unknown image subtype gives 4096 + 7
  // = 4103.
  return typeIndex * 4096 + (index != nullptr ? *index : table.count);
}
