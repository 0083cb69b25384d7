/*
 * Matches UTF-8 text against a Perl expression on the bytes of another character set. The
 * constructor converts and compiles the pattern; Matches converts each subject into the same set
 * and compares it with the compiled form.
 */
#include "Shared/Portable/Vantreel/Values/CharsetRegex.h"

#include <boost/regex.hpp>
#include <locale>

#include "Shared/Portable/Vantreel/Text/Transcoding.h"

// The header repeats the flag as a number to stay free of the regex library, so the two must
// agree.
static_assert(CharsetRegex::kPerlMatch == boost::regex_constants::match_perl);

struct CharsetRegex::Expression {
  boost::regex regex;
};

namespace {

std::string ConvertToPmf(const ConstData<48>& characterSet, UText<UTF8> text,
                         InvalidCharacterAction action) {
  const TranscodedText converted = TranscodeText(characterSet, text, action);
  const std::string_view bytes = converted.Text().View();
  // Without a zero byte find returns npos and the whole text is kept. The bytes are copied because
  // the view ends with the local converted text.
  return std::string(bytes.substr(0, bytes.find('\0')));
}

}  // namespace

std::string ToPmfCharacterSet(UText<UTF8> text, const ConstData<48>& characterSet) {
  return ConvertToPmf(characterSet, text, InvalidCharacterAction::SubstituteInvalidCharacter);
}

CharsetRegex::CharsetRegex(UText<UTF8> pattern, std::uint32_t matchFlags,
                           const ConstData<48>& characterSet)
    : characterSet_(characterSet),
      text_(ConvertToPmf(characterSet_, pattern, InvalidCharacterAction::StopOnInvalidCharacter)),
      matchFlags_(matchFlags) {
  auto expression = std::make_shared<Expression>();
  // The locale must be set before the pattern is assigned, since imbue discards an expression
  // already compiled.
  expression->regex.imbue(std::locale::classic());
  expression->regex.assign(text_, boost::regex::perl);
  expression_ = std::move(expression);
}

CharsetRegex::~CharsetRegex() = default;
CharsetRegex::CharsetRegex(CharsetRegex&&) noexcept = default;
CharsetRegex& CharsetRegex::operator=(CharsetRegex&&) noexcept = default;

bool CharsetRegex::Matches(UText<UTF8> subject) {
  // This replaces the pattern text left by the constructor, which the compiled expression no
  // longer needs.
  text_ = ToPmfCharacterSet(subject, characterSet_);
  return boost::regex_match(text_, expression_->regex,
                            static_cast<boost::regex_constants::match_flag_type>(matchFlags_));
}
