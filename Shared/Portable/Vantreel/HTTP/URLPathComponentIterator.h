#pragma once
#include "Shared/Portable/Vantreel/Text/UText.h"

// One "/"-separated segment of a URL path: the name runs to the first ";" or "?" of the segment,
// the parameters from that byte (included) to the segment's end. Ranges point into the path text.
struct URLPathComponent {
  const char* begin = nullptr;
  const char* nameEnd = nullptr;  // also where the parameters begin
  const char* end = nullptr;

  UText<UTF8> Segment() const noexcept { return UText<UTF8>(begin, end); }
  UText<UTF8> Name() const noexcept { return UText<UTF8>(begin, nameEnd); }
  UText<UTF8> Parameters() const noexcept { return UText<UTF8>(nameEnd, end); }
};

// Names equal with escapes decoded (URLEscapedTextsEqual), parameters byte for byte.
bool URLPathComponentsEqual(const URLPathComponent& a, const URLPathComponent& b) noexcept;

// Walks the segments of a path text after at most one leading "/": "" and "/" have none, "/a/" has
// "a" and an empty last one. Ownership: points into the caller's path text, which must outlive it.
// Two iterators are equal when both are at their end or both stand on the same segment start.
class URLPathComponentIterator {
 public:
  // On the first segment (up to the first "/").
  static URLPathComponentIterator FromFirst(UText<UTF8> path) noexcept;
  // On the last segment (after the last "/").
  static URLPathComponentIterator FromLast(UText<UTF8> path) noexcept;

  bool IsAtEnd() const noexcept { return atEnd_; }
  // The current segment; meaningless at the end.
  const URLPathComponent& Current() const noexcept { return current_; }
  // On to the segment after the current one's "/", or to the end after the last.
  void Next() noexcept;

  friend bool operator==(const URLPathComponentIterator& a,
                         const URLPathComponentIterator& b) noexcept {
    return (a.atEnd_ && b.atEnd_) ||
           (!a.atEnd_ && !b.atEnd_ && a.current_.begin == b.current_.begin);
  }

 private:
  URLPathComponentIterator(UText<UTF8> path) noexcept;
  // The segment from "begin" to "end", split into name and parameters.
  void SetCurrent(const char* begin, const char* end) noexcept;

  const char* begin_;
  const char* end_;
  URLPathComponent current_;
  bool atEnd_;
};

// The first and the last segment of a path; NoSuchURLPathComponent when it has none.
URLPathComponent FirstURLPathComponent(UText<UTF8> path);
URLPathComponent LastURLPathComponent(UText<UTF8> path);
