/*
 * Steps through path segments as pointer ranges, without copying or decoding. The constructor
 * trims one leading "/" and settles whether there are segments at all; the two factories then
 * place the current segment, and Next moves forward from it. The first and last lookups wrap the
 * factories and turn an empty path into an exception.
 */
#include "Shared/Portable/Vantreel/HTTP/URLPathComponentIterator.h"

#include <algorithm>

#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"

bool URLPathComponentsEqual(const URLPathComponent& a, const URLPathComponent& b) noexcept {
  return URLEscapedTextsEqual(a.Name(), b.Name()) && a.Parameters() == b.Parameters();
}

URLPathComponentIterator::URLPathComponentIterator(UText<UTF8> path) noexcept
    : begin_(path.begin()), end_(path.end()) {
  if (path.IsEmpty()) {
    end_ = begin_;
  } else if (*begin_ == '/') {
    // Just one "/" is skipped, so "//a" starts with an empty segment.
    ++begin_;
  }
  atEnd_ = begin_ == end_;
}

void URLPathComponentIterator::SetCurrent(const char* begin, const char* end) noexcept {
  current_.begin = begin;
  current_.end = end;
  // Without ";" or "?" the search returns end, which leaves the parameters empty.
  current_.nameEnd = std::find_if(begin, end, [](char c) { return c == ';' || c == '?'; });
}

URLPathComponentIterator URLPathComponentIterator::FromFirst(UText<UTF8> path) noexcept {
  URLPathComponentIterator it(path);
  if (!it.atEnd_) {
    it.SetCurrent(it.begin_, std::find(it.begin_, it.end_, '/'));
  }
  return it;
}

URLPathComponentIterator URLPathComponentIterator::FromLast(UText<UTF8> path) noexcept {
  URLPathComponentIterator it(path);
  if (!it.atEnd_) {
    const char* last = it.end_;
    // For "/a/" the loop stops at once, because the byte before the end is "/", and the last
    // segment is empty.
    while (last > it.begin_ && last[-1] != '/') {
      --last;
    }
    it.SetCurrent(last, it.end_);
  }
  return it;
}

void URLPathComponentIterator::Next() noexcept {
  // A segment that reaches end_ is the last; any other ends on a "/", so the step past it stays
  // within the text. After "a" in "a/" that gives an empty segment, not the end.
  if (atEnd_ || current_.end == end_) {
    atEnd_ = true;
    return;
  }
  const char* next = current_.end + 1;
  SetCurrent(next, std::find(next, end_, '/'));
}

URLPathComponent FirstURLPathComponent(UText<UTF8> path) {
  URLPathComponentIterator it = URLPathComponentIterator::FromFirst(path);
  if (it.IsAtEnd()) {
    throw NoSuchURLPathComponent();
  }
  return it.Current();
}

URLPathComponent LastURLPathComponent(UText<UTF8> path) {
  URLPathComponentIterator it = URLPathComponentIterator::FromLast(path);
  if (it.IsAtEnd()) {
    throw NoSuchURLPathComponent();
  }
  return it.Current();
}
