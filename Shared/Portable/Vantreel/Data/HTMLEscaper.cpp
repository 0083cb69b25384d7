/*
 * Scans text byte by byte and forwards unchanged runs and replacements in their original order.
 * HTMLEscape drives the same class into a string builder, so both follow one set of rules.
 */
#include "Shared/Portable/Vantreel/Data/HTMLEscaper.h"

#include "Shared/Portable/Vantreel/Data/UStringBuilder.h"

namespace {

// The replacement of a byte under the options, or the null text when it passes unchanged.
UText<UTF8> Replacement(char byte, std::uint32_t options) {
  // Matching single bytes cannot split a UTF-8 sequence, whose bytes are all 0x80 or above.
  switch (byte) {
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '&':
      return (options & HTMLEscaper::kKeepAmpersands) != 0 ? UText<UTF8>() : "&amp;";
    case '"':
      return "&quot;";
    case '\'':
      return "&#39;";
    case '\0':
      return "&#00;";
    case ' ':
      return (options & HTMLEscaper::kEscapeBlanks) != 0 ? "&nbsp;" : UText<UTF8>();
    case '\n':
      return (options & HTMLEscaper::kBreakLines) != 0 ? "\n<br />" : UText<UTF8>();
    default:
      return UText<UTF8>();
  }
}

}  // namespace

void HTMLEscaper::Write(UText<UTF8> text) {
  const char* run = text.begin();
  for (const char* p = text.begin(); p < text.end(); ++p) {
    const UText<UTF8> replacement = Replacement(*p, options_);
    if (!replacement.IsEmpty()) {
      // Avoids an empty Write between adjacent special bytes: "a<<b" goes out as "a", "&lt;",
      // "&lt;", "b".
      if (p != run) {
        target_->Write(UText<UTF8>(run, p));
      }
      target_->Write(replacement);
      run = p + 1;
    }
  }
  target_->Write(UText<UTF8>(run, text.end()));
}

CopiedUString<UTF8> HTMLEscape(UText<UTF8> text, std::uint32_t options) {
  UStringBuilder<UTF8> builder;
  HTMLEscaper escaper(builder, options);
  escaper.Begin(UTF8());
  escaper.Write(text);
  escaper.End();
  return CopiedUString<UTF8>(builder.TakeString());
}
