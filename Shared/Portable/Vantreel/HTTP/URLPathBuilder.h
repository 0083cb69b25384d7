#pragma once
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class URLBuilder;

// Builds a URL path segment by segment, escaping each segment as it is appended; used alone for a
// path without a URL, or bound to a URLBuilder (URLBuilder::EditPath) and applied to it.
// Ownership: the target builder is borrowed and must outlive this one. Threads: a plain value.
class URLPathBuilder {
 public:
  URLPathBuilder() = default;
  explicit URLPathBuilder(URLBuilder& target) noexcept : target_(&target) {}
  URLPathBuilder(URLBuilder& target, UText<UTF8> initialPath);

  // A "/" when the path is not empty and does not end with one, then the segment with every byte
  // outside URLPathSegmentChars escaped (a "%" passes: the segment may be escaped already). Bytes
  // of 0x80 and above are escaped too; nothing is refused.
  URLPathBuilder& Append(UText<UTF8> segment);
  // Prefixes "/" unless the path starts with one.
  URLPathBuilder& EnsureLeadingSlash();
  // Sets the target's path to this path and returns the target (a builder without target is a
  // fault of the caller: RequirementFailure).
  URLBuilder& ApplyToURL();

  UText<UTF8> Text() const noexcept { return text_.Text(); }

 private:
  CopiedUString<UTF8> text_;
  URLBuilder* target_ = nullptr;
};
