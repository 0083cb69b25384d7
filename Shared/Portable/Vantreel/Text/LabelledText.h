#pragma once
#include "Shared/Portable/Vantreel/Text/ConstData.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Bytes in a named character set: the charset label (an IANA name or one of its aliases, at most 48
// bytes) and the bytes, borrowed. The input of the labelled conversions (TranscodeLabelledText,
// ICUConverter::TranscodeTo). Threads: a plain value.
struct LabelledText {
  ConstData<48> label;
  UText<UTF8> text;
};
