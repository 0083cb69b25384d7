#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "Shared/Portable/Vantreel/Text/ConstData.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// A regular expression over text in a character set, in practice the content-file character set
// (CharacterSetNames::PmfNameData; the object keeps its own copy of the name): the pattern and
// every subject, held in UTF-8, are converted into that set first, so the expression works on the
// bytes of the content files. Host patterns of the connect list and URL patterns use it. The
// expression has the regex library's default (Perl) syntax, case-sensitive, with the C locale's
// character classes; Matches asks for a match of the whole subject. Failures: a pattern with a
// character the set lacks raises its CharacterSetResult (a substituted "?" would be a quantifier
// and change the expression); an invalid pattern raises the library's regex_error (a
// std::runtime_error); a match beyond the library's complexity or memory limits raises its error
// from Matches. Threads: Matches keeps the converted subject in the object, so one object is
// matched on one thread at a time; the compiled expression is read-only.
class CharsetRegex {
 public:
  // The regex library's match_perl flag, which every caller passes.
  static constexpr std::uint32_t kPerlMatch = 1u << 16;

  CharsetRegex(UText<UTF8> pattern, std::uint32_t matchFlags, const ConstData<48>& characterSet);
  ~CharsetRegex();
  CharsetRegex(CharsetRegex&&) noexcept;
  CharsetRegex& operator=(CharsetRegex&&) noexcept;

  // The subject is converted with ToPmfCharacterSet into the expression's character set (a
  // character the set lacks becomes "?").
  bool Matches(UText<UTF8> subject);

 private:
  struct Expression;
  std::shared_ptr<const Expression> expression_;
  ConstData<48> characterSet_;
  std::string text_;
  std::uint32_t matchFlags_;
};

// UTF-8 text in the character set (in practice the content-file character set), up to its first
// zero byte; a character the set lacks becomes "?", malformed input raises its CharacterSetResult.
std::string ToPmfCharacterSet(UText<UTF8> text, const ConstData<48>& characterSet);
