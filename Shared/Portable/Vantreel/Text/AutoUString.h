#pragma once
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "Shared/Portable/Vantreel/Text/TextSearch.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

template <class E>
class CopiedUString;

// AutoUString<E> is the owning string of the relay: begin, end, a 32-bit capacity, a not-owned flag
// and an inline buffer of 64 code units. Text of up to 64 code units never touches the heap; longer
// text lives in one heap block of exactly `Capacity()` code units. No NUL is stored after the text
// (MakeNulTerminated makes one on demand). CopiedUString<E>, below, is the same string under the
// name used for stored copies.
//
// Capacity rules: a capacity of 64 or less always means the inline buffer and is then exactly 64; a
// copy gets capacity max(64, length); a growing append gets max(new length, 2 * old length, 64).
// Storage states: inline, owned heap block, or shared heap block (not owned, only through
// ShareFrom). A string frees only an owned heap block; a shared block is freed by whoever keeps the
// share count. Failures: std::out_of_range from SetEnd and Erase (the string is then unchanged);
// std::length_error for a length beyond 32 bits; std::bad_alloc passes through and leaves a string
// under construction empty. Threads: none inside; a string belongs to one thread at a time.
template <class E>
class AutoUString {
 public:
  using CodeUnit = typename E::CodeUnit;
  static constexpr std::uint32_t kInlineCapacity = 64;

  // The empty state at rest: no text, inline buffer, capacity 64, owned.
  AutoUString() noexcept = default;
  // A copy of the text; a range whose end is below its begin gives the empty string.
  AutoUString(UText<E> text) { CopyIn(text); }
  AutoUString(const CodeUnit* cString) : AutoUString(UText<E>(cString)) {}
  AutoUString(std::basic_string_view<CodeUnit> view) : AutoUString(UText<E>(view)) {}
  AutoUString(const std::basic_string<CodeUnit>& text) : AutoUString(UText<E>(text)) {}
  AutoUString(const AutoUString& other) : AutoUString(other.Text()) {}
  // Inline text is copied, a heap block changes hands (a shared block stays shared: its new holder
  // does not free it either); the source is left empty at rest.
  AutoUString(AutoUString&& other) noexcept { MoveFrom(other); }
  ~AutoUString() { Clear(); }

  AutoUString& operator=(AutoUString&& other) noexcept {
    MoveFrom(other);
    return *this;
  }
  // Assignments copy first, so a text that lies inside this very string is safe.
  AutoUString& operator=(UText<E> text) {
    AutoUString copy(text);
    MoveFrom(copy);
    return *this;
  }
  AutoUString& operator=(const AutoUString& other) { return *this = other.Text(); }
  AutoUString& operator=(const CodeUnit* cString) { return *this = UText<E>(cString); }
  AutoUString& operator=(std::basic_string_view<CodeUnit> view) { return *this = UText<E>(view); }
  AutoUString& operator=(const std::basic_string<CodeUnit>& text) { return *this = UText<E>(text); }

  // The text, valid until the string changes.
  UText<E> Text() const noexcept { return UText<E>(begin_, end_); }
  operator UText<E>() const noexcept { return Text(); }
  CodeUnit* begin() noexcept { return begin_; }
  CodeUnit* end() noexcept { return end_; }
  const CodeUnit* begin() const noexcept { return begin_; }
  const CodeUnit* end() const noexcept { return end_; }
  std::size_t Length() const noexcept { return static_cast<std::size_t>(end_ - begin_); }
  bool IsEmpty() const noexcept { return end_ == begin_; }
  std::uint32_t Capacity() const noexcept { return capacity_; }
  bool UsesInlineStorage() const noexcept { return begin_ == inline_; }
  // True after ShareFrom put a heap block under a share group; this string will not free it.
  bool SharesStorage() const noexcept { return notOwned_; }

  // Frees an owned heap block and returns to the empty state at rest (also the destructor).
  void Clear() noexcept {
    if (begin_ != inline_ && !notOwned_) {
      delete[] begin_;
    }
    begin_ = end_ = inline_;
    capacity_ = kInlineCapacity;
    notOwned_ = false;
  }
  // Discards the content and prepares storage for `length` code units, which the caller then fills
  // through begin(): capacity max(64, capacityHint, length), on the heap only above 64.
  void Allocate(std::size_t length, std::size_t capacityHint = 0);
  // Moves the end to `position`, which must lie in [begin, begin + capacity]; else
  // std::out_of_range "SetEnd out of range" and nothing changes.
  void SetEnd(CodeUnit* position);
  // Appends a copy of the text (which may be part of this string). Grows to max(new length, 2 * old
  // length, 64) when the capacity is short.
  void AppendText(UText<E> text);
  // Removes [first, last) and returns first (in the string's storage). On an empty string it
  // returns end and checks nothing. Else std::out_of_range, checked in this order: "erase start
  // pointer error" (first outside [begin, end]), "erase end pointer error" (last outside), "erase
  // pointer overlap error" (last below first); the string is then unchanged. The storage is kept.
  CodeUnit* Erase(const CodeUnit* first, const CodeUnit* last);
  // Replaces the `count` code units at `offset` by the text. Nothing changes when count is 0 or the
  // range runs past the end. Grows to max(new length, 2 * old length, 64) when needed.
  void ReplaceRange(std::size_t offset, std::size_t count, UText<E> text);
  // Makes this string use the source's heap block without copying; both are then marked not-owned
  // and neither frees it. An inline source is copied instead (this string owns the copy). A string
  // that shares its block copies the text out before any change in place, so the others never see
  // the change.
  void ShareFrom(AutoUString& source);
  // Makes this string the owner of its shared heap block again (the last holder of a share group
  // calls it before Clear). Does nothing for inline or owned storage.
  void ClaimStorage() noexcept { notOwned_ = false; }
  // A copy of the text under the name of stored copies.
  CopiedUString<E> Copy() const;
  // The text with a NUL code unit stored right after its end (not counted in the length). When the
  // length is below the capacity the result takes this string's storage and this string is left
  // empty; else the result is a new string of capacity length + 1 and this string is unchanged.
  AutoUString MakeNulTerminated();
  // Returns the string by value, moving the storage out and leaving this string empty.
  AutoUString Take() noexcept { return AutoUString(std::move(*this)); }

  // Searches of the UTF-8 string; see the free functions of the same names (TextSearch.h). They are
  // member templates so that the explicit instantiation of the UTF-16 string leaves them out.
  template <class Encoding = E>
  std::uint32_t Find(UText<E> needle, std::uint32_t start = 0,
                     std::uint32_t count = kWholeText) const requires std::same_as<Encoding, UTF8> {
    return ::Find(Text(), needle, start, count);
  }
  template <class Encoding = E>
  std::uint32_t ReverseFind(
      UText<E> needle, std::uint32_t start = kWholeText,
      std::uint32_t count = kWholeText) const requires std::same_as<Encoding, UTF8> {
    return ::ReverseFind(Text(), needle, start, count);
  }
  template <class Encoding = E>
  std::uint32_t FindFirstOf(UText<E> set, std::uint32_t start = 0, std::uint32_t count = kWholeText)
      const requires std::same_as<Encoding, UTF8> {
    return ::FindFirstOf(Text(), set, start, count);
  }
  template <class Encoding = E>
  std::uint32_t FindLastOf(
      UText<E> set, std::uint32_t start = kWholeText,
      std::uint32_t count = kWholeText) const requires std::same_as<Encoding, UTF8> {
    return ::FindLastOf(Text(), set, start, count);
  }

  // Comparison with any text of the same encoding: equal code units; the order of TextLess.
  friend bool operator==(const AutoUString& a, UText<E> b) noexcept { return a.Text() == b; }
  friend std::strong_ordering operator<=>(const AutoUString& a, UText<E> b) noexcept {
    return a.Text() <=> b;
  }

 private:
  static bool Below(const void* a, const void* b) noexcept {
    return reinterpret_cast<std::uintptr_t>(a) < reinterpret_cast<std::uintptr_t>(b);
  }
  static std::uint32_t CheckedCapacity(std::size_t units);
  // Storage of `capacity` units: the inline buffer for 64 or less, else a new heap block.
  CodeUnit* NewStorage(std::uint32_t capacity) {
    return capacity <= kInlineCapacity ? inline_ : new CodeUnit[capacity];
  }
  // Makes `storage` (from NewStorage) the string's storage, freeing the previous owned heap block.
  void Adopt(CodeUnit* storage, std::uint32_t capacity, std::size_t length) noexcept {
    if (begin_ != inline_ && begin_ != storage && !notOwned_) {
      delete[] begin_;
    }
    begin_ = storage;
    end_ = storage + length;
    capacity_ = capacity;
    notOwned_ = false;
  }
  void CopyIn(UText<E> text);
  void MoveFrom(AutoUString& source) noexcept;
  // Replaces a shared block by an owned copy before a change in place.
  void Unshare();

  CodeUnit* begin_ = inline_;
  CodeUnit* end_ = inline_;
  std::uint32_t capacity_ = kInlineCapacity;
  bool notOwned_ = false;
  CodeUnit inline_[kInlineCapacity];
};

// The stored-copy name of AutoUString<E>: the type of map keys, list elements, messages and
// results. Same layout and operations. The UTF-8 and UTF-16 strings also convert into each other
// (strictly, see TextConversion.h).
template <class E>
class CopiedUString : public AutoUString<E> {
 public:
  using AutoUString<E>::AutoUString;
  CopiedUString() noexcept = default;
  CopiedUString(const CopiedUString&) = default;
  CopiedUString(CopiedUString&&) noexcept = default;
  CopiedUString(const AutoUString<E>& other) : AutoUString<E>(other) {}
  CopiedUString(AutoUString<E>&& other) noexcept : AutoUString<E>(std::move(other)) {}
  // Strict transcoding from the other encoding (TranscodeU8ToU16 or TranscodeU16ToU8); raises
  // WindowsCharacterSetResult on malformed input.
  template <class Other>
  requires(!std::same_as<Other, E>) explicit CopiedUString(UText<Other> text);
  // As above, and then NUL-terminated (the form handed to C interfaces that take wide strings).
  template <class Other>
  requires(!std::same_as<Other, E>) explicit CopiedUString(const AutoUString<Other>& text);

  CopiedUString& operator=(const CopiedUString& other) = default;
  CopiedUString& operator=(CopiedUString&& other) noexcept = default;
  CopiedUString& operator=(AutoUString<E>&& other) noexcept {
    AutoUString<E>::operator=(std::move(other));
    return *this;
  }
  CopiedUString& operator=(UText<E> text) {
    AutoUString<E>::operator=(text);
    return *this;
  }
  CopiedUString& operator=(const AutoUString<E>& other) { return *this = other.Text(); }
  CopiedUString& operator=(const typename E::CodeUnit* cString) {
    return *this = UText<E>(cString);
  }
  CopiedUString& operator=(std::basic_string_view<typename E::CodeUnit> view) {
    return *this = UText<E>(view);
  }
  CopiedUString& operator=(const std::basic_string<typename E::CodeUnit>& text) {
    return *this = UText<E>(text);
  }
};

// Strict transcoders (defined with the other conversions in TextConversion.cpp).
CopiedUString<UTF16> TranscodeU8ToU16(UText<UTF8> text);
CopiedUString<UTF8> TranscodeU16ToU8(UText<UTF16> text);

template <class E>
void PrintTo(const AutoUString<E>& text, std::ostream* os) {
  PrintTextTo(text.Text(), os);
}
template <class E>
void PrintTo(const CopiedUString<E>& text, std::ostream* os) {
  PrintTextTo(text.Text(), os);
}

// ---- Implementation ----

namespace autoustring_detail {
[[noreturn]] void ThrowOutOfRange(const char* what);
[[noreturn]] void ThrowTooLong();
}  // namespace autoustring_detail

template <class E>
std::uint32_t AutoUString<E>::CheckedCapacity(std::size_t units) {
  if (units > 0xFFFFFFFFu) {
    autoustring_detail::ThrowTooLong();
  }
  return static_cast<std::uint32_t>(units);
}

template <class E>
void AutoUString<E>::CopyIn(UText<E> text) {
  const std::size_t length = text.Length();
  const std::uint32_t capacity =
      CheckedCapacity(length > kInlineCapacity ? length : kInlineCapacity);
  CodeUnit* storage = NewStorage(capacity);
  if (length != 0) {
    std::memcpy(storage, text.begin(), length * sizeof(CodeUnit));
  }
  Adopt(storage, capacity, length);
}

template <class E>
void AutoUString<E>::MoveFrom(AutoUString& source) noexcept {
  if (&source == this) {
    return;
  }
  Clear();
  if (source.begin_ == source.inline_) {
    // The whole buffer, so that a NUL kept after the text (MakeNulTerminated) moves with it.
    std::memcpy(inline_, source.inline_, sizeof(inline_));
    end_ = inline_ + source.Length();
  } else {
    // A shared block stays shared in its new holder: it never gains an owner by a move.
    begin_ = source.begin_;
    end_ = source.end_;
    capacity_ = source.capacity_;
    notOwned_ = source.notOwned_;
  }
  source.begin_ = source.end_ = source.inline_;
  source.capacity_ = kInlineCapacity;
  source.notOwned_ = false;
}

template <class E>
void AutoUString<E>::Unshare() {
  if (notOwned_) {
    const std::size_t length = Length();
    const std::uint32_t capacity = capacity_;
    CodeUnit* storage = NewStorage(capacity);
    std::memcpy(storage, begin_, length * sizeof(CodeUnit));
    Adopt(storage, capacity, length);  // not owned: the shared block is left to its group
  }
}

template <class E>
void AutoUString<E>::Allocate(std::size_t length, std::size_t capacityHint) {
  Clear();
  std::size_t units = capacityHint > length ? capacityHint : length;
  const std::uint32_t capacity = CheckedCapacity(units > kInlineCapacity ? units : kInlineCapacity);
  Adopt(NewStorage(capacity), capacity, length);
}

template <class E>
void AutoUString<E>::SetEnd(CodeUnit* position) {
  if (Below(position, begin_) || Below(begin_ + capacity_, position)) {
    autoustring_detail::ThrowOutOfRange("SetEnd out of range");
  }
  end_ = position;
}

template <class E>
void AutoUString<E>::AppendText(UText<E> text) {
  const std::size_t added = text.Length();
  if (added == 0) {
    return;
  }
  const std::size_t length = Length();
  const std::size_t newLength = length + added;
  if (!notOwned_ && newLength <= capacity_) {
    std::memmove(end_, text.begin(), added * sizeof(CodeUnit));
    end_ = begin_ + newLength;
    return;
  }
  std::size_t units = newLength > 2 * length ? newLength : 2 * length;
  const std::uint32_t capacity = CheckedCapacity(units > kInlineCapacity ? units : kInlineCapacity);
  CodeUnit* storage = NewStorage(capacity);
  std::memcpy(storage, begin_, length * sizeof(CodeUnit));
  std::memcpy(storage + length, text.begin(), added * sizeof(CodeUnit));
  Adopt(storage, capacity, newLength);
}

template <class E>
typename AutoUString<E>::CodeUnit* AutoUString<E>::Erase(const CodeUnit* first,
                                                         const CodeUnit* last) {
  if (IsEmpty()) {
    return end_;
  }
  if (Below(first, begin_) || Below(end_, first)) {
    autoustring_detail::ThrowOutOfRange("erase start pointer error");
  }
  if (Below(last, begin_) || Below(end_, last)) {
    autoustring_detail::ThrowOutOfRange("erase end pointer error");
  }
  if (Below(last, first)) {
    autoustring_detail::ThrowOutOfRange("erase pointer overlap error");
  }
  const std::size_t offset = static_cast<std::size_t>(first - begin_);
  const std::size_t removed = static_cast<std::size_t>(last - first);
  if (first == end_ || last == end_) {
    end_ = begin_ + offset;
    return end_;
  }
  if (removed == 0) {
    return begin_ + offset;
  }
  Unshare();
  const std::size_t tail = Length() - offset - removed;
  std::memmove(begin_ + offset, begin_ + offset + removed, tail * sizeof(CodeUnit));
  end_ -= removed;
  return begin_ + offset;
}

template <class E>
void AutoUString<E>::ReplaceRange(std::size_t offset, std::size_t count, UText<E> text) {
  const std::size_t length = Length();
  if (count == 0 || count > length || offset > length - count) {
    return;
  }
  const std::size_t added = text.Length();
  if (added != 0 && !Below(text.begin(), begin_) && Below(text.begin(), begin_ + capacity_)) {
    // The replacement lies in this string's storage, which the edit below rewrites: copy it first.
    const AutoUString copy(text);
    ReplaceRange(offset, count, copy.Text());
    return;
  }
  if (count == 1 && added == 1) {
    Unshare();
    begin_[offset] = *text.begin();
    return;
  }
  const std::size_t newLength = length - count + added;
  const std::size_t tail = length - offset - count;
  if (notOwned_ || newLength > capacity_) {
    std::size_t units = newLength > 2 * length ? newLength : 2 * length;
    const std::uint32_t capacity =
        CheckedCapacity(units > kInlineCapacity ? units : kInlineCapacity);
    CodeUnit* storage = NewStorage(capacity);
    std::memcpy(storage, begin_, offset * sizeof(CodeUnit));
    std::memcpy(storage + offset, text.begin(), added * sizeof(CodeUnit));
    std::memcpy(storage + offset + added, begin_ + offset + count, tail * sizeof(CodeUnit));
    Adopt(storage, capacity, newLength);
    return;
  }
  std::memmove(begin_ + offset + added, begin_ + offset + count, tail * sizeof(CodeUnit));
  if (added != 0) {
    std::memcpy(begin_ + offset, text.begin(), added * sizeof(CodeUnit));
  }
  end_ = begin_ + newLength;
}

template <class E>
void AutoUString<E>::ShareFrom(AutoUString& source) {
  if (&source == this) {
    return;
  }
  Clear();
  if (source.begin_ == source.inline_) {
    CopyIn(source.Text());
    return;
  }
  begin_ = source.begin_;
  end_ = source.end_;
  capacity_ = source.capacity_;
  notOwned_ = true;
  source.notOwned_ = true;
}

template <class E>
CopiedUString<E> AutoUString<E>::Copy() const {
  return CopiedUString<E>(Text());
}

template <class E>
AutoUString<E> AutoUString<E>::MakeNulTerminated() {
  const std::size_t length = Length();
  if (length < capacity_ && !notOwned_) {
    AutoUString result(std::move(*this));
    *result.end_ = CodeUnit();
    return result;
  }
  AutoUString result;
  result.Allocate(length, length + 1);
  std::memcpy(result.begin_, begin_, length * sizeof(CodeUnit));
  *result.end_ = CodeUnit();
  return result;
}

template <class E>
template <class Other>
requires(!std::same_as<Other, E>) CopiedUString<E>::CopiedUString(UText<Other> text) {
  if constexpr (std::same_as<Other, UTF8> && std::same_as<E, UTF16>) {
    AutoUString<E>::operator=(TranscodeU8ToU16(text));
  } else {
    static_assert(std::same_as<Other, UTF16> && std::same_as<E, UTF8>,
                  "strings convert only between UTF-8 and UTF-16");
    AutoUString<E>::operator=(TranscodeU16ToU8(text));
  }
}

template <class E>
template <class Other>
requires(!std::same_as<Other, E>) CopiedUString<E>::CopiedUString(const AutoUString<Other>& text)
    : CopiedUString(text.Text()) {
  AutoUString<E>::operator=(this->MakeNulTerminated());
}

// The two string types are compiled once, in AutoUString.cpp.
extern template class AutoUString<UTF8>;
extern template class AutoUString<UTF16>;
