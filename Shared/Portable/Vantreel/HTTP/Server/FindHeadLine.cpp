#include "Shared/Portable/Vantreel/HTTP/Server/FindHeadLine.h"

#include <algorithm>
#include <string>

#include "Shared/Portable/Vantreel/Text/TextCompare.h"

namespace {

bool IsLineBreak(char byte) { return byte == '\r' || byte == '\n'; }

// The end of the line that starts at `start`: its first CR or LF, or the text's end.
const char* LineEnd(const char* start, const char* end) {
  return std::find_if(start, end, IsLineBreak);
}

// The start of the line after the break at `position` (CR LF, LF CR, CR or LF count as one).
const char* NextLineStart(const char* position, const char* end) {
  if (position != end && IsLineBreak(*position)) {
    const char first = *position++;
    if (position != end && IsLineBreak(*position) && *position != first) {
      ++position;
    }
  }
  return position;
}

}  // namespace

UText<UTF8> FindHeadLine(UText<UTF8> head, UText<UTF8> name) {
  std::string wanted(name.View());
  if (wanted.empty() || wanted.back() != ':') {
    wanted += ':';
  }
  const char* end = head.end();
  for (const char* line = head.begin(); line != end;) {
    const char* lineEnd = LineEnd(line, end);
    if (TextStartsWith(UText<UTF8>(line, end), UText<UTF8>(wanted))) {
      const char* next = NextLineStart(lineEnd, end);
      while (next != end && (*next == ' ' || *next == '\t')) {
        lineEnd = LineEnd(next, end);
        next = NextLineStart(lineEnd, end);
      }
      return UText<UTF8>(line, lineEnd);
    }
    line = lineEnd == end ? end : lineEnd + 1;
  }
  return UText<UTF8>(end, end);
}
