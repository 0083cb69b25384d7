#pragma once
#include <cstdint>
#include <vector>

#include "Shared/Portable/Vantreel/Text/UText.h"

// Searching, sub-ranges, splitting and trimming of UTF-8 texts. Bytes are compared as unsigned
// values, never as characters; multi-byte sequences are opaque. Nothing here allocates except the
// returned lists, and nothing fails. Threads: pure functions.
//
// Positions are unsigned 32-bit byte offsets from the start of the searched text; a miss is
// kNotFound. A count limits how many leading bytes of the needle or set take part; kWholeText means
// all of them. A start of kWholeText on a reverse search means "from the end".
inline constexpr std::uint32_t kNotFound = 0xFFFFFFFFu;
inline constexpr std::uint32_t kWholeText = 0xFFFFFFFFu;

// The first occurrence of the needle in the haystack, or the haystack's end. An empty needle
// matches at the haystack's begin.
const char* FindText(UText<UTF8> haystack, UText<UTF8> needle);
// The last occurrence of the needle in a UTF-16 haystack, or the haystack's end; an empty needle
// finds nothing.
const char16_t* FindLastText(UText<UTF16> haystack, UText<UTF16> needle);

// Offset of the first occurrence of the needle's first min(count, length) bytes that begins at or
// after `start`, or kNotFound. An empty needle is found at 0 whatever the start (even past the
// end); in an empty text a non-empty needle is never found.
std::uint32_t Find(UText<UTF8> text, UText<UTF8> needle, std::uint32_t start = 0,
                   std::uint32_t count = kWholeText);
// Offset of the last occurrence that begins at or before `start`, or kNotFound. An empty needle
// gives the text's length.
std::uint32_t ReverseFind(UText<UTF8> text, UText<UTF8> needle, std::uint32_t start = kWholeText,
                          std::uint32_t count = kWholeText);
// Offset of the first byte at or after `start` that is one of the set's first min(count, length)
// bytes, or kNotFound (also for an empty set).
std::uint32_t FindFirstOf(UText<UTF8> text, UText<UTF8> set, std::uint32_t start = 0,
                          std::uint32_t count = kWholeText);
// Offset of the last such byte at or before `start`; the scan starts at min(start, length - 1).
std::uint32_t FindLastOf(UText<UTF8> text, UText<UTF8> set, std::uint32_t start = kWholeText,
                         std::uint32_t count = kWholeText);
bool ContainsByte(UText<UTF8> text, char byte);
// Offsets of the separator's non-overlapping occurrences, left to right; empty for an empty
// separator or one longer than the text.
std::vector<std::uint32_t> FindAllOccurrences(UText<UTF8> text, UText<UTF8> separator);

// The pieces between the separator's non-overlapping occurrences, as ranges into the text. With
// `trim` each piece loses its surrounding whitespace; an empty piece (after trimming) is kept only
// with `keepEmpty`. An empty text, an empty separator or one longer than the text give exactly one
// piece, the whole (trimmed) text, even when it is empty.
std::vector<UText<UTF8>> SplitText(UText<UTF8> text, UText<UTF8> separator, bool trim = false,
                                   bool keepEmpty = false);
// The text without leading and trailing TAB, LF, CR and space; a text of only whitespace gives an
// empty range at its end.
UText<UTF8> TrimWhitespace(UText<UTF8> text);
// The text without its leading whitespace (TAB, LF, CR, space).
UText<UTF8> TrimLeadingWhitespace(UText<UTF8> text);
// [begin + position, begin + position + n) with n = count clipped to the bytes after position
// (kWholeText: to the end). A position equal to the length gives an empty range at the end; a
// position past the end, or an empty text, gives the null range.
UText<UTF8> TextSubrange(UText<UTF8> text, std::uint32_t position,
                         std::uint32_t count = kWholeText);
