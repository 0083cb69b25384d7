/*
 * Checks the formatting of texts with {name} variables, from the tokenizer up to replaced texts.
 * Values are bound in order to the variables of one text, the binding text, and then looked up by
 * name in the rendering text, which may place them differently. An override context supplies such
 * a rendering text for a format while it is installed. Failures are exceptions without data, so a
 * test can name the expected one by its class.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/Text/Errors.h"
#include "Shared/Portable/Vantreel/Text/FormatOverrideContext.h"
#include "Shared/Portable/Vantreel/Text/FormatText.h"
#include "tests/fakes/ScopedOverride.h"

namespace {

// The rendered text, or the class name of the failure.
std::string Outcome(UText<UTF8> binding, UText<UTF8> rendering,
                    const std::vector<UText<UTF8>>& values) {
  // Success and failure both come back as a string, so one table can list them side by side.
  try {
    return FormatValues(binding, rendering, values).Text().StdString();
  } catch (const DebuggableException& e) {
    return e.what();
  }
}

TEST(FormatTextTest, RendersVariablesBuiltInsAndFailures) {
  struct Case {
    const char* format;
    std::vector<UText<UTF8>> values;
    std::string outcome;
  };
  // Each occurrence of a variable takes a value, even when the name repeats: "{n} {n}" with "2"
  // and "1" binds n twice, and the later value shows in both places. The count failures are named
  // from the side of the format: two variables for one value are TooManyFormatArguments, one
  // variable for two values TooFewFormatArguments. A "}" outside a variable is plain text.
  const Case cases[] = {
      {"COM Error: {d} ({s})", {"x", "y"}, "COM Error: x (y)"},
      {"{a}{_crlf}{b}", {"A", "B"}, "A\r\nB"},
      {"{_obrace}x{_cbrace}", {}, "{x}"},
      {"{_cr}{_lf}{_tab}", {}, "\r\n\t"},
      {"a}b", {}, "a}b"},
      {"no variables", {}, "no variables"},
      {"", {}, ""},
      {"{n} {n}", {"2", "1"}, "1 1"},
      {"{2nd}", {"v"}, "v"},
      {"{a{b}", {"v"}, "class ImproperFormatVariableName"},  // a second "{" is part of the name
      {"{", {}, "class BadFormatStringError"},
      {"x{a", {"v"}, "class BadFormatStringError"},
      {"{}", {}, "class ImproperFormatVariableName"},
      {"{a b}", {"v"}, "class ImproperFormatVariableName"},
      {"{_x}", {}, "class UndefinedFormatVariable"},
      {"{_}", {}, "class UndefinedFormatVariable"},
      {"{a}{b}", {"v"}, "class TooManyFormatArguments"},
      {"{a}", {"v", "w"}, "class TooFewFormatArguments"},
      {"text", {"v"}, "class TooFewFormatArguments"},
      {"{a}}", {"\xC3\xA9"}, "\xC3\xA9}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(Outcome(c.format, c.format, c.values), c.outcome);
  }
}

TEST(FormatTextTest, RenderingTextUsesTheVariablesOfTheBindingText) {
  // The binding text sets from = "a" and to = "b"; the rendering text then uses them in the
  // opposite order.
  EXPECT_EQ(Outcome("Copy {from} to {to}", "To {to}, from {from}", {"a", "b"}), "To b, from a");
  EXPECT_EQ(Outcome("Copy {from} to {to}", "Copy {from} to {other}", {"a", "b"}),
            "class UndefinedFormatVariable");
  EXPECT_EQ(Outcome("{a}", "{", {"v"}), "class BadFormatStringError");
  EXPECT_EQ(Outcome("{a}", "{}", {"v"}), "class ImproperFormatVariableName");
}

template <std::size_t... I>
CopiedUString<UTF8> FormatEach(UText<UTF8> format, const std::vector<UText<UTF8>>& values,
                               std::index_sequence<I...>) {
  // Expands the vector into separate arguments, one for each index, so the vector must hold at
  // least as many values as the sequence has indexes.
  return FormatText(format, values[I]...);
}

TEST(FormatTextTest, PacksAndVariadicCallsAgree) {
  const CopiedUString<UTF8> owned("owned");
  const std::string standard = "std";
  EXPECT_EQ(FormatText(FormatArguments<0>("{a}-{b}-{c}") + "lit" + owned + standard),
            "lit-owned-std");
  EXPECT_EQ(FormatText("{a}-{b}-{c}", "lit", owned, standard), "lit-owned-std");
  EXPECT_EQ(FormatText("plain"), "plain");

  // The largest pack: 64 values.
  std::string format;
  std::string expected;
  std::vector<std::string> values;
  for (int i = 0; i < 64; ++i) {
    format += "{v" + std::to_string(i) + "},";
    values.push_back(std::to_string(i * 7));
    expected += values.back() + ",";
  }
  // The views point into the strings of values, so they are made only after the last push_back;
  // growing the vector would move the strings away from under them.
  const std::vector<UText<UTF8>> texts(values.begin(), values.end());
  EXPECT_EQ(FormatEach(format, texts, std::make_index_sequence<64>()), expected);
}

TEST(FormatTextTest, OverrideContextReplacesTheRenderingText) {
  EXPECT_EQ(FormatText(OverridableFormat("Copy {from} to {to}") + "a" + "b"), "Copy a to b");

  static const FormatOverride kEntries[] = {
      {"Copy {from} to {to}", "To {to}, from {from}"},
      {"Zzz", "Sleep"},
  };
  const FormatOverrideTable table(kEntries);
  // The table itself throws for a text it does not list, while the context's Lookup() below
  // answers with the fallback it is given.
  EXPECT_THROW(table.Lookup("missing"), FormatOverrideNotFound);
  FormatOverrideTableNode node(table);
  std::unique_ptr<FormatOverrideContext> context = FormatOverrideContext::Current().NewContext();
  EXPECT_EQ(context->Add(node), nullptr);
  EXPECT_FALSE(context->IsTranslating());
  {
    // Installs the context for this block only. It holds a plain pointer, so the context, its node
    // and the table are declared outside and outlive it.
    const ScopedOverride<FormatOverrideContext*> installed(&FormatOverrideContext::Install,
                                                           context.get());
    EXPECT_EQ(FormatText(OverridableFormat("Copy {from} to {to}") + "a" + "b"), "To b, from a");
    EXPECT_EQ(FormatText(OverridableFormat("Unlisted {x}") + "a"), "Unlisted a");
    EXPECT_EQ(FormatOverrideContext::Current().Lookup("missing", "fallback"), "fallback");
  }
  // The table maps "Zzz" to "Sleep", so getting "Zzz" back shows that the override ended with the
  // block.
  EXPECT_EQ(FormatText(OverridableFormat("Zzz")), "Zzz");
}

TEST(FormatTextTest, TokenizerSplitsLiteralsAndVariables) {
  FormatTokenState state("ab{c}{d}e");
  std::string tokens;
  while (NextFormatToken(state)) {
    // "$" marks a variable and "|" ends each token, so the expected string also shows that no
    // empty literal appears between the adjacent {c} and {d}.
    tokens += (state.isVariable ? "$" : "") + state.token.StdString() + "|";
  }
  EXPECT_EQ(tokens, "ab|$c|$d|e|");
}

}  // namespace
