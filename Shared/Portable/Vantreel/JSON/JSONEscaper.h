#pragma once
#include "Shared/Portable/Vantreel/Data/UTextReceiver.h"

// The escaping of JSON keys and strings. Each run of bytes that need no escape goes to the output
// in one Write. Escaped: 0x08 "\b", 0x09 "\t", 0x0A "\n", 0x0C "\f", 0x0D "\r", the double quote
// and the backslash with a backslash before them, and every other byte of 0x00-0x1F, the
// apostrophe, the slash and 0x7F as "\u00" and two lower-case hexadecimal digits ("\u0027",
// "\u002f", "\u007f"). Bytes from 0x80 up pass unchanged, so UTF-8 stays UTF-8 and nothing above
// 0x7F is written as
// "\u". The output is neither begun nor ended.
void EscapeJSONText(UText<UTF8> text, UTextReceiver<UTF8>& output);

// A text receiver that escapes what is written to it (EscapeJSONText) into its target; Begin and
// End are passed on. Ownership: the target is borrowed and must outlive the escaper.
class JSONEscaper : public UTextReceiver<UTF8> {
 public:
  explicit JSONEscaper(UTextReceiver<UTF8>& target) noexcept : target_(&target) {}

  void Begin(const UTF8& encoding) override { target_->Begin(encoding); }
  void Write(UText<UTF8> text) override { EscapeJSONText(text, *target_); }
  void End() override { target_->End(); }

 private:
  UTextReceiver<UTF8>* target_;
};
