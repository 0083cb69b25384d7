#pragma once
#include <cstdint>
#include <string>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/CharacterSetResult.h"
#include "Shared/Portable/Vantreel/Text/ICUResult.h"
#include "Shared/Portable/Vantreel/Text/LabelledText.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

struct UConverter;
class TranscodedText;

// What a converter does with a character that it cannot convert.
enum class InvalidCharacterAction : std::uint32_t {
  // The conversion fails with ICU's code and the offending input.
  StopOnInvalidCharacter = 0,
  // An unmappable character becomes "{U+XXXX}" (at least four upper-case hex digits); an invalid
  // input byte becomes "%X" and two upper-case hex digits.
  EscapeInvalidCharacter = 1,
  // An unassigned character becomes "?" (or the charset's own substitute towards UTF-16); malformed
  // bytes of the converter's charset still fail. (Malformed UTF-8 given to FromUTF8 becomes "?":
  // ICU's own UTF-8 reader substitutes it.)
  SubstituteInvalidCharacter = 2,
};

// One ICU converter, opened by charset name, with the callbacks of an InvalidCharacterAction. Its
// IANA name is IANACharsetName of the name ICU gives the open converter ("utf8" opens "UTF-8").
//
// Conversions return a CharacterSetResult beside their text: on failure it carries ICU's code, the
// ICU call ("ucnv_fromUChars") and the offending input that ICU reports, and the output is left
// unchanged; callers throw it when a failure must propagate. Empty input, and UTF-8 to UTF-8, are
// copies that never call ICU. Failures to open the converter or to set its callbacks are thrown as
// the ICUResult of that call ("ucnv_open", "ucnv_setFromUCallBack", ...).
// Ownership: owns the ICU handle (closed by the destructor or a reopening); not copyable.
// Threads: a converter keeps conversion state; it belongs to one thread at a time.
class ICUConverter {
 public:
  // An empty name (or a null pointer) opens ICU's default converter, which InitializeICU sets to
  // "UTF-8".
  ICUConverter(const std::string& name, InvalidCharacterAction action);
  ICUConverter(UText<UTF8> name, InvalidCharacterAction action);
  ICUConverter(const char* name, InvalidCharacterAction action);
  ~ICUConverter();
  ICUConverter(const ICUConverter&) = delete;
  ICUConverter& operator=(const ICUConverter&) = delete;

  // Closes the converter held and opens the named one (same rules as the constructors). When the
  // open fails, the object holds no converter and must not be used for conversions.
  void Open(const char* name, InvalidCharacterAction action);

  // Bytes in this converter's charset to UTF-16 (ucnv_toUChars).
  CharacterSetResult ToUTF16(UText<UTF8> bytes, AutoUString<UTF16>& output);
  // UTF-16 text to bytes of this charset (ucnv_fromUChars).
  CharacterSetResult FromUTF16(UText<UTF16> text, AutoUString<UTF8>& output);
  // Bytes of this charset to UTF-8: one ucnv_toAlgorithmic call when substituting, else through
  // UTF-16 and a second converter "UTF-8" with the same action.
  CharacterSetResult ToUTF8(UText<UTF8> bytes, AutoUString<UTF8>& output);
  CharacterSetResult ToUTF8(const LabelledText& text, AutoUString<UTF8>& output) {
    return ToUTF8(text.text, output);
  }
  // UTF-8 text to bytes of this charset; the mirror of ToUTF8 (ucnv_fromAlgorithmic).
  CharacterSetResult FromUTF8(UText<UTF8> text, AutoUString<UTF8>& output);
  // FromUTF8 into a TranscodedText labelled with this converter's IANA name.
  CharacterSetResult FromUTF8Labelled(UText<UTF8> text, TranscodedText& output);
  // Labelled text in this converter's charset into the target's charset. The output is emptied
  // first. Equal IANA names copy the bytes and keep the input's label; from UTF-8, the input must
  // pass CheckUTF8Label (else NamedNotIANAUTF8Encoding is thrown); into UTF-8 the output is
  // labelled "UTF-8"; otherwise through UTF-16, labelled with the target's IANA name.
  CharacterSetResult TranscodeTo(const LabelledText& text, ICUConverter& target,
                                 TranscodedText& output);

  // ucnv_getType is UCNV_SBCS (ICU's Latin-1 and US-ASCII converters have types of their own).
  bool IsSingleByte() const;
  // ucnv_getMinCharSize.
  int MinCharSize() const;
  const std::string& IANAName() const { return ianaName_; }
  // The IANA name is exactly "UTF-8".
  bool IsUTF8() const { return isUTF8_; }

  // A failed result of a conversion out of this charset, with the bytes that ucnv_getInvalidChars
  // reports (no input when that call fails).
  CharacterSetResult InvalidBytesResult(const ICUResult& result) const;
  // A failed result of a conversion into this charset, with the UTF-16 units of
  // ucnv_getInvalidUChars (no input when that call fails).
  CharacterSetResult InvalidUnitsResult(const ICUResult& result) const;

 private:
  void Close() noexcept;
  void SetCallbacks(InvalidCharacterAction action);

  bool isUTF8_ = false;
  std::string ianaName_;
  UConverter* converter_ = nullptr;
  InvalidCharacterAction action_ = InvalidCharacterAction::StopOnInvalidCharacter;
};
