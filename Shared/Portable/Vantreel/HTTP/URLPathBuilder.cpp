/*
 * Grows a path text by escaped segments and passes it to the bound builder only when ApplyToURL is
 * called. Separators are added between segments and never doubled.
 */
#include "Shared/Portable/Vantreel/HTTP/URLPathBuilder.h"

#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"
#include "Shared/Portable/Vantreel/HTTP/URLBuilder.h"
#include "Shared/Portable/Vantreel/HTTP/URLCharacterClasses.h"
#include "Shared/Portable/Vantreel/HTTP/URLTextCoding.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"

URLPathBuilder::URLPathBuilder(URLBuilder& target, UText<UTF8> initialPath)
    : text_(initialPath), target_(&target) {}

URLPathBuilder& URLPathBuilder::Append(UText<UTF8> segment) {
  // An empty path gets no "/", so it stays relative: "a" then "b" gives "a/b", while "/x/" then
  // "b" gives "/x/b".
  if (!text_.IsEmpty() && text_.end()[-1] != '/') {
    text_.AppendText("/");
  }
  text_.AppendText(URLEncodeText(segment, URLPathSegmentChars()));
  return *this;
}

URLPathBuilder& URLPathBuilder::EnsureLeadingSlash() {
  if (text_.IsEmpty() || *text_.begin() != '/') {
    text_ = ConcatenateText("/", text_);
  }
  return *this;
}

URLBuilder& URLPathBuilder::ApplyToURL() {
  VYD_REQUIRE(target_ != nullptr);
  return target_->SetPath(text_);
}
