#pragma once
#include <compare>
#include <cstddef>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>

#include "Shared/Portable/Vantreel/Text/Encodings.h"

// A UText<E> is a non-owning text range: a begin and an end pointer into code units of encoding E.
// It is the type of every text parameter and is passed by value. The length is end - begin when end
// is above begin, else 0: a range whose end is at or below its begin is empty, and a pair of null
// pointers is the usual empty range. The code units may be anything, NUL included; nothing is
// stored after the end. Ownership: none. A range is valid only while the storage it points into is
// unchanged. Threads: a plain value; the text it points to belongs to one thread at a time.
template <class E>
class UText {
 public:
  using CodeUnit = typename E::CodeUnit;

  // The null empty range.
  constexpr UText() noexcept = default;
  constexpr UText(const CodeUnit* begin, const CodeUnit* end) noexcept : begin_(begin), end_(end) {}
  // A NUL-terminated C string, scanned for its NUL; a null pointer gives the null empty range.
  constexpr UText(const CodeUnit* cString) noexcept
      : begin_(cString),
        end_(cString == nullptr ? nullptr : cString + std::char_traits<CodeUnit>::length(cString)) {
  }
  // A view, NULs included ("a\0b"sv has three code units).
  constexpr UText(std::basic_string_view<CodeUnit> view) noexcept
      : begin_(view.data()), end_(view.data() + view.size()) {}
  // A standard string's content; the range is valid while the string is unchanged.
  UText(const std::basic_string<CodeUnit>& text) noexcept
      : begin_(text.data()), end_(text.data() + text.size()) {}

  constexpr const CodeUnit* begin() const noexcept { return begin_; }
  constexpr const CodeUnit* end() const noexcept { return end_; }
  // Code units in the range; 0 when the end is at or below the begin.
  constexpr std::size_t Length() const noexcept {
    return end_ > begin_ ? static_cast<std::size_t>(end_ - begin_) : 0;
  }
  constexpr bool IsEmpty() const noexcept { return !(end_ > begin_); }
  // The same code units as a view (an empty view for an empty range).
  constexpr std::basic_string_view<CodeUnit> View() const noexcept {
    return IsEmpty() ? std::basic_string_view<CodeUnit>()
                     : std::basic_string_view<CodeUnit>(begin_, Length());
  }
  // A copy of the code units in a standard string, byte for byte: no conversion and no repair
  // (unlike ToStdString). For tests and for interfaces that take standard strings of UTF-8.
  std::basic_string<CodeUnit> StdString() const { return std::basic_string<CodeUnit>(View()); }

  // Equal length and equal code units; two empty ranges are equal whatever their pointers.
  friend constexpr bool operator==(UText a, UText b) noexcept { return a.View() == b.View(); }
  // The order of the code units taken as unsigned values; a proper prefix sorts first.
  friend constexpr std::strong_ordering operator<=>(UText a, UText b) noexcept {
    const int c = a.View().compare(b.View());
    return c < 0 ? std::strong_ordering::less
                 : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
  }

 private:
  const CodeUnit* begin_ = nullptr;
  const CodeUnit* end_ = nullptr;
};

// Printing for test failures: the text quoted, with C escapes for control bytes, '"', '\\' and
// bytes 0x80 and above (UTF-16 units as \uXXXX).
void PrintTextTo(UText<UTF8> text, std::ostream* os);
void PrintTextTo(UText<UTF16> text, std::ostream* os);
template <class E>
void PrintTo(UText<E> text, std::ostream* os) {
  PrintTextTo(text, os);
}
