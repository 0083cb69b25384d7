#pragma once
#include <concepts>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// Functions that build new strings out of texts, and a second splitter. Each result is allocated
// once, at its final length, except ReplaceAll, which grows as it goes. Threads: pure functions.

// The first text followed by the second.
CopiedUString<UTF8> ConcatenateText(UText<UTF8> first, UText<UTF8> second);
CopiedUString<UTF16> ConcatenateText(UText<UTF16> first, UText<UTF16> second);
// The same, appending to a string that the caller hands over (no copy of the first text when it has
// room).
template <class S>
requires std::same_as<S, CopiedUString<UTF8>> CopiedUString<UTF8> ConcatenateText(
    S&& first, UText<UTF8> second) {
  CopiedUString<UTF8> result(std::move(first));
  result.AppendText(second);
  return result;
}

// The texts in order with the separator between consecutive ones; no texts give the empty string.
CopiedUString<UTF8> JoinText(std::span<const UText<UTF8>> texts, UText<UTF8> separator);
CopiedUString<UTF8> JoinText(std::span<const CopiedUString<UTF8>> texts, UText<UTF8> separator);
inline CopiedUString<UTF8> JoinText(std::initializer_list<UText<UTF8>> texts,
                                    UText<UTF8> separator) {
  return JoinText(std::span<const UText<UTF8>>(texts.begin(), texts.size()), separator);
}

// A copy with every non-overlapping occurrence of the pattern, found left to right, replaced; the
// replacement is never searched again. An empty pattern never matches.
CopiedUString<UTF8> ReplaceAll(UText<UTF8> text, UText<UTF8> pattern, UText<UTF8> replacement);
CopiedUString<UTF16> ReplaceAll(UText<UTF16> text, UText<UTF16> pattern, UText<UTF16> replacement);

// The text before and the text after the first occurrence of the separator. With no occurrence (or
// an empty text or separator) both are null ranges, which callers test for.
std::pair<UText<UTF8>, UText<UTF8>> SplitAtFirst(UText<UTF8> text, UText<UTF8> separator);

// Pieces between the occurrences of the separator, as ranges into the text; with `trim` each loses
// its surrounding whitespace; an empty piece is kept only with `keepEmpty`. Unlike SplitText, an
// empty text gives no piece (one empty piece with keepEmpty), and a text ending with the separator
// gives a final empty piece (kept only with keepEmpty). An empty separator never matches.
std::vector<UText<UTF8>> SplitTextAt(UText<UTF8> text, UText<UTF8> separator, bool trim = false,
                                     bool keepEmpty = false);
