#pragma once
#include "Shared/Portable/Vantreel/Text/IANANamedTextEncoding.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Bytes in a named character set: the charset label (an IANA name or one of its aliases) and the
// bytes, borrowed. The input of the labelled conversions (TranscodeLabelledText,
// ICUConverter::TranscodeTo). Threads: a plain value.
struct LabelledText {
  IANANamedTextEncoding label;
  UText<UTF8> text;
};
