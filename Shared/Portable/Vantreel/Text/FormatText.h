#pragma once
#include <array>
#include <cstddef>
#include <span>
#include <type_traits>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The "{name}" formatter. A format text names variables in braces ("Failed to load crypto function
// '{f}' from library '{p}'"); the values are given in the order in which the variables appear, one
// per appearance, whatever their names. The names only serve readability and let an override text
// (see FormatOverrideContext.h) use the same variables in another order. Built-ins need no value:
// {_cr},
// {_lf}, {_crlf}, {_tab}, {_obrace}, {_cbrace} ("{" and "}"); there is no other escape. A "}" in
// literal text is an ordinary byte.
//
//   FormatText("COM Error: {d} ({s})", description, source)
//   FormatText(FormatArguments<0>("{a}{b}") + a + b)   // the same, as an explicit pack
//
// Values are texts (turn numbers into text first, usually a ConstData<N>) that must stay alive
// during the call; nothing is copied until the result is built. Up to 64 values. Failures (all
// carry no data, Errors.h): BadFormatStringError ("{" without "}"), ImproperFormatVariableName
// (empty name, or a byte after the first that is not a letter, digit or "_"),
// UndefinedFormatVariable (an unknown "_" name, or an override naming an unbound variable),
// TooManyFormatArguments (more variables than values), TooFewFormatArguments (values left over).
// The call then produces nothing. Format texts are constants of the program, so these mark
// programming faults. Threads: uses only the caller's stack and a constant table.

inline constexpr std::size_t kMaxFormatArguments = 64;

// The argument pack: the binding text (whose variables take the values), the rendering text
// (written out; the binding text itself unless an override replaced it) and N values. A plain stack
// value that owns nothing.
template <std::size_t N>
class FormatArguments {
  static_assert(N <= kMaxFormatArguments, "at most 64 format values");

 public:
  // A NUL-terminated format text, both binding and rendering.
  FormatArguments(const char* format) requires(N == 0) : binding_(format), rendering_(format) {}
  explicit FormatArguments(UText<UTF8> format) requires(N == 0)
      : binding_(format), rendering_(format) {}
  FormatArguments(UText<UTF8> binding, UText<UTF8> rendering) requires(N == 0)
      : binding_(binding), rendering_(rendering) {}

  // The same texts and values, and `value` last.
  FormatArguments<N + 1> operator+(UText<UTF8> value) const requires(N < kMaxFormatArguments) {
    FormatArguments<N + 1> more(binding_, rendering_, 0);
    for (std::size_t i = 0; i < N; ++i) {
      more.values_[i] = values_[i];
    }
    more.values_[N] = value;
    return more;
  }

  UText<UTF8> BindingText() const noexcept { return binding_; }
  UText<UTF8> RenderingText() const noexcept { return rendering_; }
  std::span<const UText<UTF8>> Values() const noexcept { return values_; }

 private:
  template <std::size_t>
  friend class FormatArguments;
  FormatArguments(UText<UTF8> binding, UText<UTF8> rendering, int)
      : binding_(binding), rendering_(rendering) {}

  UText<UTF8> binding_;
  UText<UTF8> rendering_;
  std::array<UText<UTF8>, N> values_{};
};

// One bound variable: its name (in the binding text) and its value.
struct FormatBinding {
  UText<UTF8> name;
  UText<UTF8> value;
};

// The rendering text and its bindings, sorted by name and then value (TextLess order).
struct BoundFormat {
  UText<UTF8> renderingText;
  std::span<const FormatBinding> bindings;
};

// The tokenizer state: NextFormatToken reads the token at `position` into `token`, sets
// `isVariable` (the token is then the name between the braces) and moves `position` past it.
struct FormatTokenState {
  const char* position;
  const char* end;
  UText<UTF8> token;
  bool isVariable = false;

  explicit FormatTokenState(UText<UTF8> text) : position(text.begin()), end(text.end()) {
    if (text.IsEmpty()) {
      position = end;
    }
  }
};
// False at the end of the text. Throws BadFormatStringError for a "{" without a later "}".
bool NextFormatToken(FormatTokenState& state);

// Binds the values to the variables of the binding text in order of appearance, checks every name
// and fills `bindings` (which must have room for values.size() entries), sorted. Returns the
// entries used.
std::span<FormatBinding> BindFormatArguments(UText<UTF8> bindingText,
                                             std::span<const UText<UTF8>> values,
                                             std::span<FormatBinding> bindings);
// Writes the rendering text with each variable replaced by its built-in text or its bound value. A
// name bound twice renders, at every appearance, the first of its values in TextLess order.
CopiedUString<UTF8> RenderFormat(const BoundFormat& format);

// Binds and renders. Every FormatText call ends here.
CopiedUString<UTF8> FormatValues(UText<UTF8> bindingText, UText<UTF8> renderingText,
                                 std::span<const UText<UTF8>> values);

template <std::size_t N>
CopiedUString<UTF8> FormatText(const FormatArguments<N>& arguments) {
  return FormatValues(arguments.BindingText(), arguments.RenderingText(), arguments.Values());
}

template <class... Values>
requires(sizeof...(Values) <= kMaxFormatArguments &&
         (std::is_convertible_v<const Values&, UText<UTF8>> &&
          ...)) CopiedUString<UTF8> FormatText(UText<UTF8> format, const Values&... values) {
  const std::array<UText<UTF8>, sizeof...(Values)> texts{UText<UTF8>(values)...};
  return FormatValues(format, format, texts);
}

// A pack whose binding text is `format` and whose rendering text is the current override context's
// replacement of it (the text itself when there is none).
FormatArguments<0> OverridableFormat(UText<UTF8> format);
