#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/UTextReceiver.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// Escapes UTF-8 text for HTML, on its way to another text receiver: '<' becomes "&lt;", '&'
// "&amp;", '>' "&gt;", '"' "&quot;", the apostrophe "&#39;" (so that text is also safe inside a
// single-quoted attribute) and NUL "&#00;"; the option bits below add or remove replacements. Other
// bytes, UTF-8 sequences included, pass unchanged, in runs: one target Write per run between
// special bytes, and the run after the last one is written even when empty. Begin and End are
// forwarded; Length answers 0. Ownership: the target is borrowed and must outlive the escaper.
class HTMLEscaper : public UTextReceiver<UTF8> {
 public:
  // A blank becomes "&nbsp;".
  static constexpr std::uint32_t kEscapeBlanks = 2;
  // A line feed becomes a line feed followed by "<br />".
  static constexpr std::uint32_t kBreakLines = 4;
  // '&' passes unescaped (for text that already holds entities).
  static constexpr std::uint32_t kKeepAmpersands = 8;

  HTMLEscaper() noexcept = default;
  explicit HTMLEscaper(UTextReceiver<UTF8>& target, std::uint32_t options = 0) noexcept
      : target_(&target), options_(options) {}
  void SetTarget(UTextReceiver<UTF8>& target) noexcept { target_ = &target; }
  void SetOptions(std::uint32_t options) noexcept { options_ = options; }

  void Begin(const UTF8& encoding) override { target_->Begin(encoding); }
  void Write(UText<UTF8> text) override;
  void End() override { target_->End(); }

 private:
  UTextReceiver<UTF8>* target_ = nullptr;
  std::uint32_t options_ = 0;
};

// A copy of the text escaped as HTMLEscaper does with these options.
CopiedUString<UTF8> HTMLEscape(UText<UTF8> text, std::uint32_t options = 0);
