/*
 * Searches, splits and trims texts through standard string views, turning the views' results into
 * pointers or 32-bit offsets. The offset searches first settle empty texts and sets, then cut the
 * needle or set with Leading and pass the rest to the view. SplitText builds on FindAllOccurrences
 * and TrimWhitespace. Returned pointers and ranges refer to the caller's storage and last no
 * longer than it does.
 */
#include "Shared/Portable/Vantreel/Text/TextSearch.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

bool IsWhitespace(char byte) { return byte == '\t' || byte == '\n' || byte == '\r' || byte == ' '; }

// The first min(count, length) bytes of a needle or set.
std::string_view Leading(UText<UTF8> text, std::uint32_t count) {
  std::string_view view = text.View();
  // A count beyond the size is clipped, which is how kWholeText comes to mean the whole needle.
  return view.substr(0, std::min<std::size_t>(view.size(), count));
}

// A standard search result as a position.
std::uint32_t Position(std::size_t at) {
  // The view's npos is a size_t, so it is mapped explicitly instead of relying on truncation.
  return at == std::string_view::npos ? kNotFound : static_cast<std::uint32_t>(at);
}

}  // namespace

const char* FindText(UText<UTF8> haystack, UText<UTF8> needle) {
  const std::string_view h = haystack.View();
  const std::size_t at = h.find(needle.View());
  return at == std::string_view::npos ? haystack.end() : haystack.begin() + at;
}

const char16_t* FindLastText(UText<UTF16> haystack, UText<UTF16> needle) {
  const std::u16string_view h = haystack.View();
  const std::u16string_view n = needle.View();
  // A view's rfind would report an empty needle at the end of the text; here it is a miss by rule.
  if (n.empty() || n.size() > h.size()) {
    return haystack.end();
  }
  const std::size_t at = h.rfind(n);
  return at == std::u16string_view::npos ? haystack.end() : haystack.begin() + at;
}

std::uint32_t Find(UText<UTF8> text, UText<UTF8> needle, std::uint32_t start, std::uint32_t count) {
  const std::string_view t = text.View();
  if (t.empty() || needle.IsEmpty()) {
    return needle.IsEmpty() ? 0 : kNotFound;
  }
  const std::string_view n = Leading(needle, count);
  // Rejects a start that leaves too little room: "cd" in "abcd" from 3 would need 5 bytes.
  if (start > t.size() || start + n.size() > t.size()) {
    return kNotFound;
  }
  // An empty needle has already returned above, so this is reached only with a count of 0.
  if (n.empty()) {
    return start == t.size() ? 0 : start;
  }
  return Position(t.find(n, start));
}

std::uint32_t ReverseFind(UText<UTF8> text, UText<UTF8> needle, std::uint32_t start,
                          std::uint32_t count) {
  const std::string_view t = text.View();
  if (t.empty() || needle.IsEmpty()) {
    return needle.IsEmpty() ? static_cast<std::uint32_t>(t.size()) : kNotFound;
  }
  const std::string_view n = Leading(needle, count);
  if (n.size() > t.size()) {
    return kNotFound;
  }
  // Clamps to the last offset where the needle still fits: for "bc" in "abcabc" that is 4, so
  // kWholeText finds 4 and a start of 3 finds 1.
  return Position(t.rfind(n, std::min<std::size_t>(start, t.size() - n.size())));
}

std::uint32_t FindFirstOf(UText<UTF8> text, UText<UTF8> set, std::uint32_t start,
                          std::uint32_t count) {
  const std::string_view t = text.View();
  const std::string_view s = Leading(set, count);
  if (t.empty() || start > t.size() || s.empty()) {
    return kNotFound;
  }
  return Position(t.find_first_of(s, start));
}

std::uint32_t FindLastOf(UText<UTF8> text, UText<UTF8> set, std::uint32_t start,
                         std::uint32_t count) {
  const std::string_view t = text.View();
  const std::string_view s = Leading(set, count);
  if (t.empty() || s.empty()) {
    return kNotFound;
  }
  // The empty text has returned already, so size - 1 cannot wrap.
  return Position(t.find_last_of(s, std::min<std::size_t>(start, t.size() - 1)));
}

bool ContainsByte(UText<UTF8> text, char byte) {
  return text.View().find(byte) != std::string_view::npos;
}

std::vector<std::uint32_t> FindAllOccurrences(UText<UTF8> text, UText<UTF8> separator) {
  std::vector<std::uint32_t> offsets;
  const std::string_view t = text.View();
  const std::string_view s = separator.View();
  if (s.empty() || s.size() > t.size()) {
    return offsets;
  }
  std::size_t from = 0;
  // The subtraction cannot wrap, as from never exceeds the size. For "aa" in "aaaaa" the offsets
  // are 0 and 2; then one byte is left and the loop ends.
  while (t.size() - from >= s.size()) {
    const std::size_t at = t.find(s, from);
    if (at == std::string_view::npos) {
      break;
    }
    offsets.push_back(static_cast<std::uint32_t>(at));
    from = at + s.size();
  }
  return offsets;
}

std::vector<UText<UTF8>> SplitText(UText<UTF8> text, UText<UTF8> separator, bool trim,
                                   bool keepEmpty) {
  std::vector<UText<UTF8>> pieces;
  const std::size_t s = separator.Length();
  // No split is possible, so keepEmpty is not consulted and the single piece is returned even when
  // empty.
  if (s == 0 || s > text.Length()) {
    pieces.push_back(trim ? TrimWhitespace(text) : text);
    return pieces;
  }
  const char* pieceBegin = text.begin();
  // Reads pieceBegin by reference, so the loop must move it past the separator only after adding
  // the piece before it.
  auto add = [&](const char* pieceEnd) {
    UText<UTF8> piece(pieceBegin, pieceEnd);
    if (trim) {
      piece = TrimWhitespace(piece);
    }
    if (!piece.IsEmpty() || keepEmpty) {
      pieces.push_back(piece);
    }
  };
  for (std::uint32_t at : FindAllOccurrences(text, separator)) {
    add(text.begin() + at);
    pieceBegin = text.begin() + at + s;
  }
  // The tail after the last separator. "a, b,," split at "," with trim gives "a", "b" and two
  // empty pieces, which stay only with keepEmpty.
  add(text.end());
  return pieces;
}

UText<UTF8> TrimWhitespace(UText<UTF8> text) {
  // An empty range may have its end below its begin, where the scan's begin != end test would run
  // on.
  if (text.IsEmpty()) {
    return text;
  }
  const char* begin = text.begin();
  const char* end = text.end();
  while (begin != end && IsWhitespace(*begin)) {
    ++begin;
  }
  // Stops at the already advanced begin, so a text of only whitespace is not scanned past its
  // start.
  while (end != begin && IsWhitespace(end[-1])) {
    --end;
  }
  return UText<UTF8>(begin, end);
}

UText<UTF8> TrimLeadingWhitespace(UText<UTF8> text) {
  if (text.IsEmpty()) {
    return text;
  }
  const char* begin = text.begin();
  while (begin != text.end() && IsWhitespace(*begin)) {
    ++begin;
  }
  return UText<UTF8>(begin, text.end());
}

UText<UTF8> TextSubrange(UText<UTF8> text, std::uint32_t position, std::uint32_t count) {
  const std::size_t length = text.Length();
  if (length == 0 || position > length) {
    return UText<UTF8>();
  }
  // The position is at most the length here, so the difference cannot wrap: position 3, count 10
  // in "hello" gives n = 2, "lo".
  const std::size_t n = std::min<std::size_t>(count, length - position);
  return UText<UTF8>(text.begin() + position, text.begin() + position + n);
}
