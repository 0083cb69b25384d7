/*
 * Converts text between one ICU charset and UTF-16 or UTF-8, and from one converter's charset to
 * another's. Opening sets the invalid-character callbacks and the canonical name. The UTF-8
 * conversions then take the shortest route: a plain copy for a UTF-8 converter, one direct ICU
 * call when substituting, otherwise two steps through UTF-16. Failed conversions come back as a
 * CharacterSetResult, while the constructors throw an ICUResult. The calls share the state of the
 * ICU converter, and the offending input is read from it right after a failure.
 */
#include "Shared/Portable/Vantreel/Text/ICUConverter.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "Shared/Portable/Vantreel/Text/CharsetNames.h"
#include "Shared/Portable/Vantreel/Text/ICUCalls.h"
#include "Shared/Portable/Vantreel/Text/TranscodedText.h"
#include "Shared/Portable/Vantreel/Text/Transcoding.h"

namespace {

// The result of a conversion that needed no ICU call.
CharacterSetResult Success() { return CharacterSetResult(ICUResult(0, "")); }

// Runs `step`, which may throw the ICUResult of opening or preparing a converter, and returns that
// result as a CharacterSetResult instead.
template <class Step>
CharacterSetResult ReturningICUFailures(Step step) {
  // Only the two result types become a return value; others, such as std::bad_alloc, pass through.
  try {
    return step();
  } catch (const CharacterSetResult& result) {
    return result;
  } catch (const ICUResult& result) {
    return CharacterSetResult(result);
  }
}

// Which end of a conversion is this converter's charset, and so which offending input ICU keeps.
enum class Side { Source, Target };

// One ICU conversion call into a fresh buffer (ConvertIntoBuffer) that replaces `output` on
// success; a failure carries the offending bytes (source side) or units (target side).
template <class E, class Call>
CharacterSetResult Convert(const ICUConverter& converter, Side side, const char* operation,
                           std::size_t inputLength, std::size_t firstSize, AutoUString<E>& output,
                           Call call) {
  // A separate buffer keeps `output` as it was when the call fails.
  AutoUString<E> buffer;
  const ICUResult result =
      ConvertIntoBuffer<UErrorCode>(operation, inputLength, firstSize, buffer, call);
  if (!result.Succeeded()) {
    return side == Side::Source ? converter.InvalidBytesResult(result)
                                : converter.InvalidUnitsResult(result);
  }
  output = std::move(buffer);
  return CharacterSetResult(result);
}

}  // namespace

ICUConverter::ICUConverter(const std::string& name, InvalidCharacterAction action) {
  Open(name.c_str(), action);
}

ICUConverter::ICUConverter(UText<UTF8> name, InvalidCharacterAction action) {
  // A UText is a pair of ends, so the copy supplies the terminating NUL that ucnv_open reads up
  // to.
  Open(std::string(name.View()).c_str(), action);
}

ICUConverter::ICUConverter(const char* name, InvalidCharacterAction action) { Open(name, action); }

ICUConverter::~ICUConverter() { Close(); }

void ICUConverter::Close() noexcept {
  if (converter_ != nullptr) {
    ucnv_close(converter_);
    converter_ = nullptr;
  }
  ianaName_.clear();
  isUTF8_ = false;
}

void ICUConverter::Open(const char* name, InvalidCharacterAction action) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU refuses "" but opens its default converter for a null name.
  UConverter* opened = ucnv_open(name != nullptr && *name != 0 ? name : nullptr, &status);
  // The old converter is closed even when opening failed, so after a throw this object holds none.
  Close();
  ThrowIfICUFailed("ucnv_open", status);
  converter_ = opened;
  try {
    SetCallbacks(action);
  } catch (const ICUResult&) {
    // A constructor that throws gets no destructor call, so the new converter is closed here.
    Close();
    throw;
  }
  action_ = action;
  UErrorCode nameStatus = U_ZERO_ERROR;
  const char* icuName = ucnv_getName(converter_, &nameStatus);
  if (U_SUCCESS(nameStatus) && icuName != nullptr) {
    ianaName_ = IANACharsetName(icuName);
  }
  // The test uses the name derived from ICU's own, so the caller's spelling does not matter; when
  // ICU gives no name, the converter counts as not UTF-8 and loses the copying shortcut.
  isUTF8_ = ianaName_ == "UTF-8";
}

void ICUConverter::SetCallbacks(InvalidCharacterAction action) {
  UConverterFromUCallback fromUnicode;
  UConverterToUCallback toUnicode;
  const void* context;
  switch (action) {
    case InvalidCharacterAction::StopOnInvalidCharacter:
      // Conversion ends at the first bad input with an error status, and ICU keeps that input for
      // InvalidBytesResult or InvalidUnitsResult.
      fromUnicode = UCNV_FROM_U_CALLBACK_STOP;
      toUnicode = UCNV_TO_U_CALLBACK_STOP;
      context = nullptr;
      break;
    case InvalidCharacterAction::EscapeInvalidCharacter:
      fromUnicode = UCNV_FROM_U_CALLBACK_ESCAPE;
      toUnicode = UCNV_TO_U_CALLBACK_ESCAPE;
      context = UCNV_ESCAPE_UNICODE;
      break;
    case InvalidCharacterAction::SubstituteInvalidCharacter: {
      UErrorCode status = U_ZERO_ERROR;
      // A charset can have another default substitute; this makes unmappable characters come out
      // as "?".
      ucnv_setSubstString(converter_, u"?", 1, &status);
      ThrowIfICUFailed("ucnv_setSubstString", status);
      fromUnicode = UCNV_FROM_U_CALLBACK_SUBSTITUTE;
      toUnicode = UCNV_TO_U_CALLBACK_SUBSTITUTE;
      // Substitutes only what has no mapping; ill-formed input still stops with an error.
      context = UCNV_SUB_STOP_ON_ILLEGAL;
      break;
    }
    default:
      throw ICUResult(U_ILLEGAL_ARGUMENT_ERROR, "InvalidCharacterAction");
  }
  UErrorCode status = U_ZERO_ERROR;
  UConverterFromUCallback oldFromUnicode;
  UConverterToUCallback oldToUnicode;
  const void* oldContext;
  ucnv_setFromUCallBack(converter_, fromUnicode, context, &oldFromUnicode, &oldContext, &status);
  ThrowIfICUFailed("ucnv_setFromUCallBack", status);
  ucnv_setToUCallBack(converter_, toUnicode, context, &oldToUnicode, &oldContext, &status);
  ThrowIfICUFailed("ucnv_setToUCallBack", status);
}

CharacterSetResult ICUConverter::ToUTF16(UText<UTF8> bytes, AutoUString<UTF16>& output) {
  if (bytes.IsEmpty()) {
    output.Clear();
    return Success();
  }
  // One unit per byte is only a first guess; a longer result makes ConvertIntoBuffer call again
  // with the length ICU reports.
  return Convert(
      *this, Side::Source, "ucnv_toUChars", bytes.Length(), bytes.Length(), output,
      [&](char16_t* target, std::int32_t capacity, std::int32_t length, UErrorCode* status) {
        return ucnv_toUChars(converter_, target, capacity, bytes.begin(), length, status);
      });
}

CharacterSetResult ICUConverter::FromUTF16(UText<UTF16> text, AutoUString<UTF8>& output) {
  if (text.IsEmpty()) {
    output.Clear();
    return Success();
  }
  // The + 10 leaves room for output beyond the characters themselves, such as shift sequences: 100
  // units of at most 2 bytes give 2 * 110 = 220 bytes.
  return Convert(*this, Side::Target, "ucnv_fromUChars", text.Length(),
                 ucnv_getMaxCharSize(converter_) * (text.Length() + 10), output,
                 [&](char* target, std::int32_t capacity, std::int32_t length, UErrorCode* status) {
                   return ucnv_fromUChars(converter_, target, capacity, text.begin(), length,
                                          status);
                 });
}

CharacterSetResult ICUConverter::ToUTF8(UText<UTF8> bytes, AutoUString<UTF8>& output) {
  // A UTF-8 converter copies the bytes as they are: ICU does not run, so the invalid-character
  // action has no effect.
  if (bytes.IsEmpty() || isUTF8_) {
    output = bytes;
    return Success();
  }
  // Three UTF-8 bytes cover any single UTF-16 unit, so 100 input bytes get a first buffer of 330.
  if (action_ == InvalidCharacterAction::SubstituteInvalidCharacter) {
    return Convert(
        *this, Side::Source, "ucnv_toAlgorithmic", bytes.Length(), (bytes.Length() + 10) * 3,
        output, [&](char* target, std::int32_t capacity, std::int32_t length, UErrorCode* status) {
          return ucnv_toAlgorithmic(UCNV_UTF8, converter_, target, capacity, bytes.begin(), length,
                                    status);
        });
  }
  return ReturningICUFailures([&] {
    AutoUString<UTF16> units;
    CharacterSetResult result = ToUTF16(bytes, units);
    if (!result.Succeeded()) {
      return result;
    }
    // Opened with the same action, so both halves treat bad input alike; opening may throw, hence
    // the wrapper.
    ICUConverter utf8("UTF-8", action_);
    return utf8.FromUTF16(units, output);
  });
}

CharacterSetResult ICUConverter::FromUTF8(UText<UTF8> text, AutoUString<UTF8>& output) {
  if (text.IsEmpty() || isUTF8_) {
    output = text;
    return Success();
  }
  if (action_ == InvalidCharacterAction::SubstituteInvalidCharacter) {
    return Convert(
        *this, Side::Target, "ucnv_fromAlgorithmic", text.Length(),
        ucnv_getMaxCharSize(converter_) * (text.Length() + 10), output,
        [&](char* target, std::int32_t capacity, std::int32_t length, UErrorCode* status) {
          return ucnv_fromAlgorithmic(converter_, UCNV_UTF8, target, capacity, text.begin(), length,
                                      status);
        });
  }
  return ReturningICUFailures([&] {
    ICUConverter utf8("UTF-8", action_);
    AutoUString<UTF16> units;
    // A failure here carries the offending UTF-8 bytes; one in the second half carries UTF-16
    // units.
    CharacterSetResult result = utf8.ToUTF16(text, units);
    if (!result.Succeeded()) {
      return result;
    }
    return FromUTF16(units, output);
  });
}

CharacterSetResult ICUConverter::FromUTF8Labelled(UText<UTF8> text, TranscodedText& output) {
  AutoUString<UTF8> bytes;
  CharacterSetResult result = FromUTF8(text, bytes);
  if (result.Succeeded()) {
    output.Assign(ianaName_, std::move(bytes));
  }
  return result;
}

CharacterSetResult ICUConverter::TranscodeTo(const LabelledText& text, ICUConverter& target,
                                             TranscodedText& output) {
  // The failing paths below assign nothing, so this reset is what keeps an earlier text from
  // remaining.
  output.Reset();
  if (ianaName_ == target.ianaName_) {
    // Equal names need no conversion, and the text keeps its own label, not the target's name.
    output.Assign(text.label.Text(), AutoUString<UTF8>(text.text));
    return Success();
  }
  if (isUTF8_) {
    // This converter does not decode a UTF-8 source, so the label is checked first; whatever the
    // check throws reaches the caller.
    CheckUTF8Label(text);
    return target.FromUTF8Labelled(text.text, output);
  }
  if (target.isUTF8_) {
    AutoUString<UTF8> utf8;
    CharacterSetResult result = ToUTF8(text.text, utf8);
    if (result.Succeeded()) {
      output.Assign(target.ianaName_, std::move(utf8));
    }
    return result;
  }
  // Neither side is UTF-8, so UTF-16 is the pivot; each half reports a failure with its own
  // converter's offending input.
  AutoUString<UTF16> units;
  CharacterSetResult result = ToUTF16(text.text, units);
  if (!result.Succeeded()) {
    return result;
  }
  AutoUString<UTF8> bytes;
  result = target.FromUTF16(units, bytes);
  if (result.Succeeded()) {
    output.Assign(target.ianaName_, std::move(bytes));
  }
  return result;
}

bool ICUConverter::IsSingleByte() const { return ucnv_getType(converter_) == UCNV_SBCS; }

// ICU's count in bytes, for example 1 for UTF-8 and 2 for UTF-16.
int ICUConverter::MinCharSize() const { return ucnv_getMinCharSize(converter_); }

CharacterSetResult ICUConverter::InvalidBytesResult(const ICUResult& result) const {
  char bytes[127];
  // ICU takes the length as a signed 8-bit count, so 127 is the largest buffer it can describe.
  std::int8_t length = sizeof(bytes);
  UErrorCode status = U_ZERO_ERROR;
  ucnv_getInvalidChars(converter_, bytes, &length, &status);
  // When the offending bytes cannot be fetched, the failure itself is still reported.
  if (U_FAILURE(status) || length < 0) {
    return CharacterSetResult(result);
  }
  return CharacterSetResult(result, UText<UTF8>(bytes, bytes + length));
}

CharacterSetResult ICUConverter::InvalidUnitsResult(const ICUResult& result) const {
  char16_t units[127];
  // Counted in units: 254 bytes / 2 = 127, whereas the byte size would not fit into the 8-bit
  // length.
  std::int8_t length = sizeof(units) / sizeof(units[0]);
  UErrorCode status = U_ZERO_ERROR;
  ucnv_getInvalidUChars(converter_, units, &length, &status);
  if (U_FAILURE(status) || length < 0) {
    return CharacterSetResult(result);
  }
  return CharacterSetResult(result, UText<UTF16>(units, units + length));
}
