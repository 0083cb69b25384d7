/*
 * Renders a format text in two passes that use the same tokenizer. Binding walks one text, checks
 * its names and pairs each variable that is not a built-in with the next value. Rendering walks a
 * second text, which is the same one unless an override replaced it, and looks each name up by
 * bisection. The bindings live in a stack table that the first pass fills and sorts and the second
 * only reads.
 */
#include "Shared/Portable/Vantreel/Text/FormatText.h"

#include <algorithm>
#include <array>
#include <string>

#include "Shared/Portable/Vantreel/Text/Errors.h"
#include "Shared/Portable/Vantreel/Text/FormatOverrideContext.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"

namespace {

// Sorted by name (TextLess) for bisection.
constexpr std::array<FormatBinding, 6> kBuiltIns = {{
    {"_cbrace", "}"},
    {"_cr", "\r"},
    {"_crlf", "\r\n"},
    {"_lf", "\n"},
    {"_obrace", "{"},
    {"_tab", "\t"},
}};

// The value is the second key, so bindings of one name have a fixed order whatever order their
// values came in.
bool BindingLess(const FormatBinding& a, const FormatBinding& b) {
  if (TextLess(a.name, b.name)) {
    return true;
  }
  return !TextLess(b.name, a.name) && TextLess(a.value, b.value);
}

// The first entry whose name is the given one, or nullptr.
const FormatBinding* Lookup(std::span<const FormatBinding> table, UText<UTF8> name) {
  // No value sorts before an empty one, so the search lands on the first binding of the name: with
  // a="1" and a="2" it finds "1".
  const FormatBinding key{name, UText<UTF8>()};
  const auto found = std::lower_bound(table.begin(), table.end(), key, BindingLess);
  return found != table.end() && TextEquals(found->name, name) ? &*found : nullptr;
}

bool StartsWithUnderscore(UText<UTF8> name) { return !name.IsEmpty() && *name.begin() == '_'; }

bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Checks a name of the binding text. Returns true for a built-in, which takes no value.
bool CheckName(UText<UTF8> name) {
  if (name.IsEmpty()) {
    throw ImproperFormatVariableName();
  }
  if (StartsWithUnderscore(name)) {
    if (Lookup(kBuiltIns, name) == nullptr) {
      throw UndefinedFormatVariable();
    }
    return true;
  }
  for (const char* p = name.begin() + 1; p != name.end(); ++p) {
    if (!IsWordByte(*p)) {
      throw ImproperFormatVariableName();
    }
  }
  return false;
}

}  // namespace

bool NextFormatToken(FormatTokenState& state) {
  if (state.position == state.end) {
    state.token = UText<UTF8>();
    state.isVariable = false;
    return false;
  }
  if (*state.position != '{') {
    const char* literalEnd = std::find(state.position, state.end, '{');
    state.token = UText<UTF8>(state.position, literalEnd);
    state.isVariable = false;
    state.position = literalEnd;
    return true;
  }
  // The nearest "}" closes the name, so "{}" gives an empty token and "{a{b}" gives the name
  // "a{b", which CheckName refuses.
  const char* close = std::find(state.position + 1, state.end, '}');
  if (close == state.end) {
    throw BadFormatStringError();
  }
  state.token = UText<UTF8>(state.position + 1, close);
  state.isVariable = true;
  state.position = close + 1;
  return true;
}

std::span<FormatBinding> BindFormatArguments(UText<UTF8> bindingText,
                                             std::span<const UText<UTF8>> values,
                                             std::span<FormatBinding> bindings) {
  std::size_t used = 0;
  FormatTokenState state(bindingText);
  while (NextFormatToken(state)) {
    if (!state.isVariable || CheckName(state.token)) {
      continue;
    }
    // Tested before the write, so `bindings` never needs more room than there are values.
    if (used == values.size()) {
      throw TooManyFormatArguments();
    }
    bindings[used] = FormatBinding{state.token, values[used]};
    ++used;
  }
  if (used != values.size()) {
    throw TooFewFormatArguments();
  }
  const std::span<FormatBinding> table = bindings.first(used);
  // Sorted only after all values are paired, because pairing follows appearance: "{p}{f}" with
  // "x", "y" binds p to "x" and f to "y", and the table then holds f first.
  std::sort(table.begin(), table.end(), BindingLess);
  return table;
}

CopiedUString<UTF8> RenderFormat(const BoundFormat& format) {
  std::string rendered;
  FormatTokenState state(format.renderingText);
  while (NextFormatToken(state)) {
    if (!state.isVariable) {
      rendered.append(state.token.View());
      continue;
    }
    // CheckName saw only the binding text; an override can still contain "{}".
    if (state.token.IsEmpty()) {
      throw ImproperFormatVariableName();
    }
    const FormatBinding* binding = StartsWithUnderscore(state.token)
                                       ? Lookup(kBuiltIns, state.token)
                                       : Lookup(format.bindings, state.token);
    if (binding == nullptr) {
      throw UndefinedFormatVariable();
    }
    rendered.append(binding->value.View());
  }
  return CopiedUString<UTF8>(rendered);
}

CopiedUString<UTF8> FormatValues(UText<UTF8> bindingText, UText<UTF8> renderingText,
                                 std::span<const UText<UTF8>> values) {
  std::array<FormatBinding, kMaxFormatArguments> table;
  // Binding writes up to values.size() entries, so a longer list is refused before the table is
  // touched.
  if (values.size() > table.size()) {
    throw TooFewFormatArguments();
  }
  const std::span<FormatBinding> bound = BindFormatArguments(bindingText, values, table);
  return RenderFormat(BoundFormat{renderingText, bound});
}

FormatArguments<0> OverridableFormat(UText<UTF8> format) {
  // The original stays the binding text, so the values keep its order: "{a} of {b}" replaced by
  // "{b}: {a}" turns "1", "2" into "2: 1".
  return FormatArguments<0>(format, FormatOverrideContext::Current().Lookup(format));
}
