/*
 * Builds strings by measuring first and copying second: concatenation and joining add up the
 * lengths, allocate once, and let Put copy each part and return where the next begins. Replacement
 * does not know its length beforehand and appends to a growing buffer instead. The splitters copy
 * no text; their pieces point into the caller's bytes, which must outlive them.
 */
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "Shared/Portable/Vantreel/Text/TextSearch.h"

namespace {

// A string of exactly `length` units (capacity max(64, length)), filled by the caller.
template <class E>
CopiedUString<E> Sized(std::size_t length) {
  CopiedUString<E> result;
  result.Allocate(length);
  return result;
}

template <class E>
typename E::CodeUnit* Put(UText<E> text, typename E::CodeUnit* out) {
  // An empty text may be a null range, and memcpy must not be given a null pointer even for zero
  // bytes.
  if (!text.IsEmpty()) {
    std::memcpy(out, text.begin(), text.Length() * sizeof(typename E::CodeUnit));
  }
  return out + text.Length();
}

template <class E>
CopiedUString<E> Concatenate(UText<E> first, UText<E> second) {
  CopiedUString<E> result = Sized<E>(first.Length() + second.Length());
  Put(second, Put(first, result.begin()));
  return result;
}

template <class Text>
CopiedUString<UTF8> Join(std::span<const Text> texts, UText<UTF8> separator) {
  if (texts.empty()) {
    return CopiedUString<UTF8>();
  }
  // Needs at least one text, since size() - 1 would wrap at zero. Lengths 2, 0 and 4 with a
  // two-byte separator give 4 + 6 = 10.
  std::size_t length = separator.Length() * (texts.size() - 1);
  for (const Text& text : texts) {
    length += UText<UTF8>(text).Length();
  }
  CopiedUString<UTF8> result = Sized<UTF8>(length);
  char* out = result.begin();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) {
      out = Put(separator, out);
    }
    out = Put(UText<UTF8>(texts[i]), out);
  }
  return result;
}

template <class E>
CopiedUString<E> Replace(UText<E> text, UText<E> pattern, UText<E> replacement) {
  constexpr std::size_t kSizeHint = 256;
  CopiedUString<E> result;
  result.Allocate(0, kSizeHint);
  const auto view = text.View();
  const auto needle = pattern.View();
  std::size_t position = 0;
  // An empty needle would be found at the current position without advancing, so the loop is
  // skipped and the tail below copies the whole text.
  while (!needle.empty()) {
    const std::size_t at = view.find(needle, position);
    if (at == decltype(view)::npos) {
      break;
    }
    result.AppendText(UText<E>(view.substr(position, at - position)));
    result.AppendText(replacement);
    // Resuming after the match keeps matches apart: "aaa" with pattern "aa" replaces once and
    // leaves the last "a" for the tail.
    position = at + needle.size();
  }
  result.AppendText(UText<E>(view.substr(position)));
  return result;
}

}  // namespace

CopiedUString<UTF8> ConcatenateText(UText<UTF8> first, UText<UTF8> second) {
  return Concatenate(first, second);
}

CopiedUString<UTF16> ConcatenateText(UText<UTF16> first, UText<UTF16> second) {
  return Concatenate(first, second);
}

CopiedUString<UTF8> JoinText(std::span<const UText<UTF8>> texts, UText<UTF8> separator) {
  return Join(texts, separator);
}

CopiedUString<UTF8> JoinText(std::span<const CopiedUString<UTF8>> texts, UText<UTF8> separator) {
  return Join(texts, separator);
}

CopiedUString<UTF8> ReplaceAll(UText<UTF8> text, UText<UTF8> pattern, UText<UTF8> replacement) {
  return Replace(text, pattern, replacement);
}

CopiedUString<UTF16> ReplaceAll(UText<UTF16> text, UText<UTF16> pattern, UText<UTF16> replacement) {
  return Replace(text, pattern, replacement);
}

std::pair<UText<UTF8>, UText<UTF8>> SplitAtFirst(UText<UTF8> text, UText<UTF8> separator) {
  const std::string_view view = text.View();
  const std::size_t at = separator.IsEmpty() ? std::string_view::npos : view.find(separator.View());
  if (at == std::string_view::npos) {
    return {UText<UTF8>(), UText<UTF8>()};
  }
  // A separator at the very start gives an empty first part with a non-null pointer, unlike the
  // null ranges of no match.
  return {UText<UTF8>(text.begin(), text.begin() + at),
          UText<UTF8>(text.begin() + at + separator.Length(), text.end())};
}

std::vector<UText<UTF8>> SplitTextAt(UText<UTF8> text, UText<UTF8> separator, bool trim,
                                     bool keepEmpty) {
  std::vector<UText<UTF8>> pieces;
  const std::string_view view = text.View();
  const std::string_view sep = separator.View();
  std::size_t position = 0;
  for (;;) {
    const std::size_t at = sep.empty() ? std::string_view::npos : view.find(sep, position);
    const std::size_t pieceEnd = at == std::string_view::npos ? view.size() : at;
    UText<UTF8> piece(view.substr(position, pieceEnd - position));
    // Trimming precedes the emptiness test, so a piece of only whitespace is dropped unless
    // keepEmpty is set.
    if (trim) {
      piece = TrimWhitespace(piece);
    }
    if (!piece.IsEmpty() || keepEmpty) {
      pieces.push_back(piece);
    }
    if (at == std::string_view::npos) {
      return pieces;
    }
    // May equal the text's size after a trailing separator: "a," split at "," resumes at 2, finds
    // nothing and ends with an empty piece.
    position = at + sep.size();
  }
}
