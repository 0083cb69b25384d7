/*
 * Transcodes between UTF-8 and UTF-16 by way of single code points. Each public function ends in
 * one template, Convert, which takes a decoder and an encoder as types and walks the input twice,
 * once to measure and once to write. A non-null operation name makes a call strict, so ill-formed
 * input throws; a null one makes it lenient, so ill-formed input is replaced. No state is kept
 * between calls.
 */
#include "Shared/Portable/Vantreel/Text/TextConversion.h"

#include <cerrno>

#include "Shared/Portable/Vantreel/Text/WindowsCharacterSetResult.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One step of decoding: a code point and the units it took, or, when ill-formed, the length of the
// maximal ill-formed subsequence (at least one unit).
struct Decoded {
  char32_t codePoint;
  std::size_t length;
  bool valid;
};

// Needs p < end, since the lead byte is read unchecked; later bytes are tested against end first.
// The bounds low and high start as the general continuation range and are narrowed for leads whose
// second byte is restricted.
Decoded DecodeUTF8(const unsigned char* p, const unsigned char* end) {
  const unsigned lead = p[0];
  if (lead < 0x80) {
    return {lead, 1, true};
  }
  std::size_t trailing;
  unsigned low = 0x80;
  unsigned high = 0xBF;
  char32_t value;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    value = lead & 0x0F;
    low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
    high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    value = lead & 0x07;
    low = lead == 0xF0 ? 0x90 : 0x80;   // no overlong forms
    high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
  } else {
    // Bytes 80 to C1 and F5 to FF cannot start a sequence, so each is consumed alone.
    return {0, 1, false};
  }
  // Stops at the first byte that does not fit and leaves it unread: E2 82 41 gives an ill-formed
  // length of 2, and 41 is then decoded as 'A'.
  for (std::size_t i = 1; i <= trailing; ++i) {
    if (p + i >= end || p[i] < low || p[i] > high) {
      return {0, i, false};
    }
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (p[i] & 0x3F);
    // The narrowed range applies to the second byte alone; later bytes take the full 80 to BF.
    low = 0x80;
    high = 0xBF;
  }
  return {value, trailing + 1, true};
}

Decoded DecodeUTF16(const char16_t* p, const char16_t* end) {
  const char32_t first = p[0];
  if (first < 0xD800 || first > 0xDFFF) {
    return {first, 1, true};
  }
  // A high surrogate counts only with a low one right after it: D83D DE00 gives 0x10000 + (0x3D <<
  // 10) + 0x200 = U+1F600.
  if (first <= 0xDBFF && p + 1 < end && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
    return {0x10000 + ((first - 0xD800) << 10) + (p[1] - 0xDC00), 2, true};
  }
  // Consumes just the unpaired surrogate, so the unit after it is decoded afresh.
  return {0, 1, false};
}

// Must agree with PutUTF8 on every range limit, because Convert sizes its storage from this and
// writes without a bounds check.
std::size_t UTF8Length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

char* PutUTF8(char32_t c, char* out) {
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

std::size_t UTF16Length(char32_t c) { return c < 0x10000 ? 1 : 2; }

char16_t* PutUTF16(char32_t c, char16_t* out) {
  if (c < 0x10000) {
    *out++ = static_cast<char16_t>(c);
  } else {
    // Leaves a 20-bit value, ten bits per surrogate: U+1F600 becomes 0xF600, giving D83D and DE00.
    c -= 0x10000;
    *out++ = static_cast<char16_t>(0xD800 + (c >> 10));
    *out++ = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
  return out;
}

struct FromUTF8 {
  using Encoding = UTF8;
  static Decoded Decode(const char* p, const char* end) {
    // Unsigned bytes let the range tests work for values from 0x80 up even where char is signed.
    return DecodeUTF8(reinterpret_cast<const unsigned char*>(p),
                      reinterpret_cast<const unsigned char*>(end));
  }
};

struct FromUTF16 {
  using Encoding = UTF16;
  static Decoded Decode(const char16_t* p, const char16_t* end) { return DecodeUTF16(p, end); }
};

struct ToUTF8 {
  using Encoding = UTF8;
  static std::size_t Length(char32_t c) { return UTF8Length(c); }
  static char* Put(char32_t c, char* out) { return PutUTF8(c, out); }
};

struct ToUTF16 {
  using Encoding = UTF16;
  static std::size_t Length(char32_t c) { return UTF16Length(c); }
  static char16_t* Put(char32_t c, char16_t* out) { return PutUTF16(c, out); }
};

// Decodes with From and encodes with To: first measures the output, then writes it into storage of
// exactly that length (inline up to 64 units). An ill-formed step raises, when `strictOperation` is
// given, else becomes U+FFFD.
template <class From, class To>
CopiedUString<typename To::Encoding> Convert(UText<typename From::Encoding> input,
                                             const char* strictOperation) {
  CopiedUString<typename To::Encoding> result;
  // Also catches a range whose end lies below its begin, on which the loops below, testing p !=
  // end, would not stop.
  if (input.IsEmpty()) {
    return result;
  }
  std::size_t length = 0;
  for (auto p = input.begin(); p != input.end();) {
    const Decoded d = From::Decode(p, input.end());
    // Strict failure happens in the measuring pass, before any storage is allocated.
    if (!d.valid && strictOperation != nullptr) {
      throw WindowsCharacterSetResult(EILSEQ, strictOperation);
    }
    length += To::Length(d.valid ? d.codePoint : kReplacement);
    // The length is at least one and never reaches past the end, so the loop terminates exactly at
    // end.
    p += d.length;
  }
  result.Allocate(length);
  auto out = result.begin();
  // Must repeat the measuring pass's choices exactly, replacement included, or the output would
  // not fit the allocated length.
  for (auto p = input.begin(); p != input.end();) {
    const Decoded d = From::Decode(p, input.end());
    out = To::Put(d.valid ? d.codePoint : kReplacement, out);
    p += d.length;
  }
  return result;
}

}  // namespace

CopiedUString<UTF16> TranscodeU8ToU16(UText<UTF8> text) {
  return Convert<FromUTF8, ToUTF16>(text, "TranscodeU8ToU16");
}

CopiedUString<UTF8> TranscodeU16ToU8(UText<UTF16> text) {
  return Convert<FromUTF16, ToUTF8>(text, "TranscodeU16ToU8");
}

CopiedUString<UTF16> ToWideCString(UText<UTF8> text) {
  // Strict through TranscodeU8ToU16, so an error carries that function's name, not this one's.
  return TranscodeU8ToU16(text).MakeNulTerminated();
}

CopiedUString<UTF16> UTF8TextToUTF16(UText<UTF8> text) {
  return Convert<FromUTF8, ToUTF16>(text, nullptr);
}

CopiedUString<UTF16> CodePageTextToUTF16(UText<UTF8> codePageText) {
  return UTF8TextToUTF16(codePageText);
}

CopiedUString<UTF8> ToUTF8Text(UText<UTF16> text) {
  return Convert<FromUTF16, ToUTF8>(text, nullptr);
}

CopiedUString<UTF8> ToCodePageText(UText<UTF16> text) { return ToUTF8Text(text); }

CopiedUString<UTF8> UTF8ToSystemCodePage(UText<UTF8> text) {
  // Through UTF-16 and back in one pass: valid sequences are kept, ill-formed ones repaired.
  return Convert<FromUTF8, ToUTF8>(text, nullptr);
}

CopiedUString<UTF8> SystemCodePageToUTF8(UText<UTF8> codePageText) {
  return UTF8ToSystemCodePage(codePageText);
}

AutoUString<UTF8> ToSystemCodePageCString(UText<UTF8> text) {
  return UTF8ToSystemCodePage(text).MakeNulTerminated();
}

std::string ToStdString(UText<UTF8> text) {
  const CopiedUString<UTF8> converted = UTF8ToSystemCodePage(text);
  // Built from both pointers, so NUL bytes inside the text are kept.
  return std::string(converted.begin(), converted.end());
}
