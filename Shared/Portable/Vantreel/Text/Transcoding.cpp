/*
 * Converts whole texts between named charsets with converters opened for each call, and checks
 * UTF-8 text. TranscodeText throws on failure, while TranscodeLabelledText returns ICU failures
 * and runs both UTF-8 checks on a UTF-8 result.
 */
#include "Shared/Portable/Vantreel/Text/Transcoding.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/CharsetNames.h"
#include "Shared/Portable/Vantreel/Text/Errors.h"

namespace {

constexpr std::int32_t kInvalidCharFound = 10;  // U_INVALID_CHAR_FOUND

}  // namespace

TranscodedText TranscodeText(UText<UTF8> charsetLabel, UText<UTF8> text,
                             InvalidCharacterAction action) {
  ICUConverter converter(charsetLabel, action);
  TranscodedText output;
  const CharacterSetResult result = converter.FromUTF8Labelled(text, output);
  if (!result.Succeeded()) {
    throw result;
  }
  return output;
}

CharacterSetResult TranscodeLabelledText(const LabelledText& text, UText<UTF8> targetName,
                                         TranscodedText& output) {
  // Built before the reset and outside the try block, so a name that is too long throws with the
  // output unchanged.
  const ConstData<48> target(targetName);
  output.Reset();
  try {
    ICUConverter source(text.label.Text(), InvalidCharacterAction::StopOnInvalidCharacter);
    ICUConverter destination(target.Text(), InvalidCharacterAction::StopOnInvalidCharacter);
    // Filled separately and moved out only after every check, so a failure leaves the output
    // empty.
    TranscodedText converted;
    CharacterSetResult result = source.TranscodeTo(text, destination, converted);
    if (!result.Succeeded()) {
      return result;
    }
    // Must precede the check below, which reads this label.
    converted.SetLabel(target);
    if (destination.IsUTF8()) {
      result = CheckUTF8(CheckUTF8Label(converted.Labelled()));
      if (!result.Succeeded()) {
        return result;
      }
    }
    output = std::move(converted);
    return result;
  } catch (const CharacterSetResult& result) {
    return result;
  } catch (const ICUResult& result) {
    // Turns an ICU failure, such as a charset name it cannot open, into the returned result type.
    return CharacterSetResult(result);
  }
}

CharacterSetResult CheckUTF8(UText<UTF8> text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.begin());
  const std::int64_t length = static_cast<std::int64_t>(text.Length());
  std::int64_t index = 0;
  while (index < length) {
    const std::int64_t start = index;
    UChar32 c;
    // Advances index past the sequence and gives a negative c if it is ill-formed. For 61 E2 82 7A
    // the reported bytes run from start 1 to index 3: E2 82.
    U8_NEXT(bytes, index, length, c);
    if (c < 0) {
      return CharacterSetResult(ICUResult(kInvalidCharFound, ""),
                                UText<UTF8>(text.begin() + start, text.begin() + index));
    }
  }
  return CharacterSetResult(ICUResult(0, ""));
}

UText<UTF8> CheckUTF8Label(const LabelledText& text) {
  if (!EquivalentLabels(text.label.Text(), UTF8CharacterSetNameData())) {
    const auto view = text.text.View();
    if (std::any_of(view.begin(), view.end(),
                    [](char byte) { return static_cast<unsigned char>(byte) >= 0x80; })) {
      throw NamedNotIANAUTF8Encoding();
    }
  }
  return text.text;
}
