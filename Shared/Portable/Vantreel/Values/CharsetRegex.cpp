#include "Shared/Portable/Vantreel/Values/CharsetRegex.h"

#include <atomic>
#include <boost/regex.hpp>
#include <locale>
#include <mutex>

#include "Shared/Portable/Vantreel/Charsets/ContentCharacterSet.h"
#include "Shared/Portable/Vantreel/Text/Transcoding.h"

static_assert(CharsetRegex::kPerlMatch == boost::regex_constants::match_perl);

struct CharsetRegex::Expression {
  boost::regex regex;
};

namespace {

std::mutex copyLock;
ConstData<48> copiedName;                           // written under copyLock before it is published
std::atomic<const ConstData<48>*> copied{nullptr};  // &copiedName once copied

const ConstData<48>& PmfNameCopy() {
  if (const ConstData<48>* name = copied.load(std::memory_order_acquire)) {
    return *name;
  }
  const std::lock_guard<std::mutex> hold(copyLock);
  if (copied.load(std::memory_order_relaxed) == nullptr) {
    copiedName = PmfCharacterSetNameData();
    copied.store(&copiedName, std::memory_order_release);
  }
  return copiedName;
}

std::string ConvertToPmf(UText<UTF8> text, InvalidCharacterAction action) {
  const TranscodedText converted = TranscodeText(PmfNameCopy(), text, action);
  const std::string_view bytes = converted.Text().View();
  return std::string(bytes.substr(0, bytes.find('\0')));
}

}  // namespace

std::string ToPmfCharacterSet(UText<UTF8> text) {
  return ConvertToPmf(text, InvalidCharacterAction::SubstituteInvalidCharacter);
}

CharsetRegex::CharsetRegex(UText<UTF8> pattern, std::uint32_t matchFlags)
    : text_(ConvertToPmf(pattern, InvalidCharacterAction::StopOnInvalidCharacter)),
      matchFlags_(matchFlags) {
  auto expression = std::make_shared<Expression>();
  expression->regex.imbue(std::locale::classic());
  expression->regex.assign(text_, boost::regex::perl);
  expression_ = std::move(expression);
}

CharsetRegex::~CharsetRegex() = default;
CharsetRegex::CharsetRegex(CharsetRegex&&) noexcept = default;
CharsetRegex& CharsetRegex::operator=(CharsetRegex&&) noexcept = default;

bool CharsetRegex::Matches(UText<UTF8> subject) {
  text_ = ToPmfCharacterSet(subject);
  return boost::regex_match(text_, expression_->regex,
                            static_cast<boost::regex_constants::match_flag_type>(matchFlags_));
}

void ForgetCharsetRegexNameForTest() {
  const std::lock_guard<std::mutex> hold(copyLock);
  copied.store(nullptr, std::memory_order_release);
}
