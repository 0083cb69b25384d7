/*
 * Checks the parser from both of its sides: the tree a JSONValueMaker builds from its events, and
 * the bare event list taken by a recording receiver. The tests set a receiver, call Begin, feed
 * the text through Write in chosen block sizes and call End, because a failure may belong to a
 * certain Write or only to End. A table covers the grammar; separate tests cover event order,
 * reuse after a failure, and the limits on nesting and on the number of values. The last ones run
 * the whole chain from a reader or a file.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/JSON/Errors.h"
#include "Shared/Portable/Vantreel/JSON/JSONParser.h"
#include "Shared/Portable/Vantreel/JSON/JSONValueMaker.h"
#include "Shared/Portable/Vantreel/JSON/ParseJSON.h"
#include "tests/fakes/JSONTestSupport.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using namespace std::literals;

// What parsing a text gives: a tree (its description), or a failure and where it came.
enum class Outcome { kTree, kInvalidAtWrite, kInvalidAtEnd, kOverflow };

// One text and the result it must give at each block size. For the failing outcomes the tree stays
// empty and is not looked at.
struct ParseCase {
  std::string text;
  Outcome outcome;
  std::string tree;  // the description of the tree, for kTree
};

// In the descriptions "i:" marks an integer, "f:" a float and "s:" a string. A fraction or an
// exponent makes a number a float, so "1e3" gives f:1000 and not i:1000. A number at the very end
// of a text is complete only at End, so 9223372036854775808 fails there, while the "]" after
// -9223372036854775809 makes that one fail during Write. The literal that puts a mark before "1"
// is split in two because "\xBF1" would be read as a single escape.
const ParseCase kParseCases[] = {
    // Numbers.
    {"42", Outcome::kTree, "i:42"},
    {" 42 ", Outcome::kTree, "i:42"},
    {"-0", Outcome::kTree, "i:0"},
    {"9223372036854775807", Outcome::kTree, "i:9223372036854775807"},
    {"-9223372036854775808", Outcome::kTree, "i:-9223372036854775808"},
    {"1.5e3", Outcome::kTree, "f:1500"},
    {"1e3", Outcome::kTree, "f:1000"},
    {"1E3", Outcome::kTree, "f:1000"},
    {"0E2", Outcome::kTree, "f:0"},
    {"-2.5E-1", Outcome::kTree, "f:-0.25"},
    {"[1e+2,0.5]", Outcome::kTree, "[f:100,f:0.5]"},
    {"0." + std::string(126, '0'), Outcome::kTree, "f:0"},  // 128 characters fit
    {std::string(129, '1'), Outcome::kOverflow, ""},
    {"9223372036854775808", Outcome::kInvalidAtEnd, ""},
    {"[-9223372036854775809]", Outcome::kInvalidAtWrite, ""},
    {"01 ", Outcome::kInvalidAtWrite, ""},
    {"01", Outcome::kInvalidAtEnd, ""},  // fewer than 3 bytes wait for End (byte-order mark)
    {"-", Outcome::kInvalidAtEnd, ""},
    {"-a ", Outcome::kInvalidAtWrite, ""},
    {"1.", Outcome::kInvalidAtEnd, ""},
    {"1.e5", Outcome::kInvalidAtWrite, ""},
    {"1e", Outcome::kInvalidAtEnd, ""},
    {"1e+", Outcome::kInvalidAtEnd, ""},
    {" +1", Outcome::kInvalidAtWrite, ""},
    // Literals.
    {"[true,false,null]", Outcome::kTree, "[true,false,null]"},
    {"tru", Outcome::kInvalidAtEnd, ""},
    {"True", Outcome::kInvalidAtWrite, ""},
    {"nulL", Outcome::kInvalidAtWrite, ""},
    // Containers and whitespace.
    {"[]", Outcome::kTree, "[]"},
    {" {\t}\r\n", Outcome::kTree, "{}"},
    {"[ [ ] , { } ]", Outcome::kTree, "[[],{}]"},
    {"{\"b\":1,\"a\":2,\"b\":3}", Outcome::kTree, "{\"a\"=i:2,\"b\"=i:3}"},
    {"{ \"a\" : [ 1 , \"x\" ] }", Outcome::kTree, "{\"a\"=[i:1,s:\"x\"]}"},
    {"[1,]", Outcome::kInvalidAtWrite, ""},
    {"[,1]", Outcome::kInvalidAtWrite, ""},
    {"{\"a\":1,}", Outcome::kInvalidAtWrite, ""},
    {"{,\"a\":1}", Outcome::kInvalidAtWrite, ""},
    {"{\"a\" 1}", Outcome::kInvalidAtWrite, ""},
    {"{a:1}", Outcome::kInvalidAtWrite, ""},
    {"['a']", Outcome::kInvalidAtWrite, ""},
    {"[1 2]", Outcome::kInvalidAtWrite, ""},
    {"1 2", Outcome::kInvalidAtWrite, ""},
    {"[1]]", Outcome::kInvalidAtWrite, ""},
    {"[1", Outcome::kInvalidAtEnd, ""},
    {"{\"a\":", Outcome::kInvalidAtEnd, ""},
    {"", Outcome::kInvalidAtEnd, ""},
    {"  ", Outcome::kInvalidAtEnd, ""},
    // Strings and escapes.
    {"\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\"", Outcome::kTree, "s:\"a\"\\/\\x08\\x0C\\x0A\\x0D\\x09\""},
    {"\"\\ud83d\\ude00\"", Outcome::kTree, "s:\"\\xF0\\x9F\\x98\\x80\""},
    {"\"\\u00E9\\u0041\\u0000\"", Outcome::kTree, "s:\"\\xC3\\xA9A\\x00\""},
    {"\"\\ude00\"", Outcome::kInvalidAtWrite, ""},
    {"\"\\ud83dx\"", Outcome::kInvalidAtWrite, ""},
    {"\"\\ud83d\\u0041\"", Outcome::kInvalidAtWrite, ""},
    {"\"\\u00g0\"", Outcome::kInvalidAtWrite, ""},
    {"\"\\x\"", Outcome::kInvalidAtWrite, ""},
    {"\"a\tb\nc\"", Outcome::kTree, "s:\"a\\x09b\\x0Ac\""},
    {"\"\xC3\xA9\xFF\"", Outcome::kTree, "s:\"\\xC3\\xA9\\xFF\""},
    {"\"abc", Outcome::kInvalidAtEnd, ""},
    {"\"\\u12", Outcome::kInvalidAtEnd, ""},
    // The byte-order mark counts only at the start.
    {"\xEF\xBB\xBF{}", Outcome::kTree, "{}"},
    {"\xEF\xBB\xBF", Outcome::kInvalidAtEnd, ""},
    {" \xEF\xBB\xBF"
     "1",
     Outcome::kInvalidAtWrite, ""},
    {"\"\xEF\xBB\xBF\"", Outcome::kTree, "s:\"\\xEF\\xBB\\xBF\""},
};

// A token may be split at any byte: every block size gives the same result.
TEST(JSONParserTest, ParsesTheGrammarInBlocksOfAnySize) {
  for (const ParseCase& c : kParseCases) {
    // Sizes 1, 2 and 3 cut literals, escapes and the three-byte mark at different places; 0 stands
    // for the whole text in one Write.
    for (const std::size_t block : {1, 2, 3, 0}) {
      SCOPED_TRACE("text '" + c.text + "', block " + std::to_string(block));
      JSONValueMaker maker;
      JSONParser parser;
      parser.SetReceiver(maker);
      parser.Begin(UTF8());
      const auto write = [&] {
        // One more than the length covers the text in a single step: "42" gives size 3, so the
        // loop writes once at 0 and stops. The empty text makes no Write at all, which is why its
        // failure can only come from End.
        const std::size_t size = block == 0 ? c.text.size() + 1 : block;
        for (std::size_t at = 0; at < c.text.size(); at += size) {
          parser.Write(std::string_view(c.text).substr(at, size));
        }
      };
      switch (c.outcome) {
        case Outcome::kTree:
          write();
          parser.End();
          // The tree is asked for after End, since a number that closes the text is reported only
          // then.
          EXPECT_EQ(JSONDescriber::Describe(maker.Result()), c.tree);
          break;
        case Outcome::kInvalidAtWrite:
          // A failure in whichever block is enough; the blocks after it are not written.
          EXPECT_THROW(write(), InvalidJSON);
          break;
        case Outcome::kInvalidAtEnd:
          // If Write raised already, the check of End would say nothing about this case, so ASSERT
          // leaves the test function at once, skipping the cases that remain.
          ASSERT_NO_THROW(write());
          EXPECT_THROW(parser.End(), InvalidJSON);
          break;
        case Outcome::kOverflow:
          EXPECT_THROW(write(), DataOverflow);
          break;
      }
    }
  }
}

// Records every event as a line of text.
class EventRecorder : public JSONReceiver {
 public:
  std::vector<std::string> events;
  void BeginDocument() override { events.push_back("BeginDocument"); }
  void EndDocument() override { events.push_back("EndDocument"); }
  void BeginObject() override { events.push_back("BeginObject"); }
  void EndObject() override { events.push_back("EndObject"); }
  void BeginArray() override { events.push_back("BeginArray"); }
  void EndArray() override { events.push_back("EndArray"); }
  void BeginKey() override { events.push_back("BeginKey"); }
  void EndKey() override { events.push_back("EndKey"); }
  void BeginString() override { events.push_back("BeginString"); }
  void EndString() override { events.push_back("EndString"); }
  // The piece becomes part of a string of the recorder's own, so the event stays valid after the
  // parser's call has returned.
  void Text(UText<UTF8> piece) override { events.push_back("Text " + piece.StdString()); }
  void Integer(Int64 value) override { events.push_back("Integer " + std::to_string(value)); }
  void Float(double value) override { events.push_back("Float " + std::to_string(value)); }
  void Bool(bool value) override { events.push_back(value ? "Bool true" : "Bool false"); }
  void Null() override { events.push_back("Null"); }
};

// Gives the events of one document parsed in blocks of the given size. The block must not be 0, or
// the loop would never advance on a text that is not empty. A parse failure is not caught here: it
// ends the calling test instead of giving a shorter list.
std::vector<std::string> EventsOf(std::string_view text, std::size_t block) {
  EventRecorder recorder;
  JSONParser parser;
  parser.SetReceiver(recorder);
  parser.Begin(UTF8());
  for (std::size_t at = 0; at < text.size(); at += block) {
    parser.Write(text.substr(at, block));
  }
  parser.End();
  return recorder.events;
}

// Key and string are one character long on purpose: their text cannot be split, so one whole Write
// and single-byte Writes must give exactly the same list.
TEST(JSONParserTest, ReportsEventsInDocumentOrder) {
  const std::vector<std::string> expected = {
      "BeginDocument", "BeginObject", "BeginKey",    "Text a",     "EndKey",
      "BeginArray",    "Integer 1",   "BeginString", "Text x",     "EndString",
      "Bool true",     "EndArray",    "EndObject",   "EndDocument"};
  const std::string_view document = R"({"a":[1,"x",true]})";
  EXPECT_EQ(EventsOf(document, document.size()), expected);
  EXPECT_EQ(EventsOf(document, 1), expected);
}

// Text is handed on in runs of the caller's block: one piece per run and per escape.
TEST(JSONParserTest, PassesStringTextInRunsAndEscapes) {
  // The escape parts the text into three pieces: the run "ab", the decoded line feed by itself,
  // and the run "cd".
  EXPECT_EQ(EventsOf(R"("ab\ncd")", 100),
            (std::vector<std::string>{"BeginDocument", "BeginString", "Text ab", "Text \n",
                                      "Text cd", "EndString", "EndDocument"}));
  // Blocks of 3 cut the six characters after the "b", so the text comes in two pieces although it
  // has no escape.
  EXPECT_EQ(EventsOf(R"("abcd")", 3),
            (std::vector<std::string>{"BeginDocument", "BeginString", "Text ab", "Text cd",
                                      "EndString", "EndDocument"}));
}

// The parser can be begun again for the next document, also after a failure.
TEST(JSONParserTest, BeginStartsAFreshDocument) {
  EventRecorder recorder;
  JSONParser parser;
  parser.SetReceiver(recorder);
  parser.Begin(UTF8());
  // Fails at the "x" after "t", while two arrays, an object and a half-read literal are open, so
  // Begin has state of several kinds to drop.
  EXPECT_THROW(parser.Write("[[{\"a\":tx"), InvalidJSON);
  // Removes only the recorded events of the failed document; the parser itself gets no reset other
  // than Begin.
  recorder.events.clear();
  parser.Begin(UTF8());
  // A single byte is held back until End, so the number is both started and finished there.
  parser.Write("7");
  parser.End();
  EXPECT_EQ(recorder.events,
            (std::vector<std::string>{"BeginDocument", "Integer 7", "EndDocument"}));
}

// Counts the containers opened before the parser stops.
class OpenCounter : public EventRecorder {
 public:
  std::size_t opened = 0;
  // Objects and arrays add to one count. These overrides replace the recording ones, so an opened
  // container leaves no event behind.
  void BeginObject() override { ++opened; }
  void BeginArray() override { ++opened; }
  void BeginKey() override {}
  void EndKey() override {}
  void Text(UText<UTF8>) override {}
};

TEST(JSONParserTest, RefusesNestingBeyondTheLimit) {
  // nested(2) gives "[[1]]". Depth counts containers only: the number inside adds no level, as the
  // text at exactly the limit still parses.
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + "1" + std::string(depth, ']');
  };
  // The description of these arrays equals their text except for the number. The "1" stands at
  // index kMaxJSONNesting, right after the openers, and replacing that one character by "i:1"
  // gives the expected description.
  EXPECT_EQ(JSONDescriber::Describe(ParseInBlocks(nested(kMaxJSONNesting))),
            nested(kMaxJSONNesting).replace(kMaxJSONNesting, 1, "i:1"));
  EXPECT_THROW(ParseInBlocks(nested(kMaxJSONNesting + 1)), JSONNestingTooDeep);
  // The same failure is caught as InvalidJSON too, so code that handles InvalidJSON also handles
  // nesting that is too deep. This holds only while JSONNestingTooDeep derives from it.
  EXPECT_THROW(ParseInBlocks(nested(kMaxJSONNesting + 1)), InvalidJSON);

  // Endless openers stop at the first one too many, before it is reported.
  struct Flood {
    std::string opener;
    std::size_t count;
  };
  for (const Flood& flood : {Flood{"[", 10'000'000}, Flood{"{\"a\":", 1'000'000}}) {
    SCOPED_TRACE(flood.opener);
    std::string text;
    // Reserves the full text in one step: 10,000,000 bytes for the arrays, and 5,000,000 for the
    // objects, whose opener has 5 characters.
    text.reserve(flood.opener.size() * flood.count);
    for (std::size_t i = 0; i < flood.count; ++i) {
      text += flood.opener;
    }
    OpenCounter counter;
    JSONParser parser;
    parser.SetReceiver(counter);
    parser.Begin(UTF8());
    // The whole flood is handed over in one Write, so the parser has to stop in the middle of a
    // block and not at its edge.
    EXPECT_THROW(parser.Write(text), JSONNestingTooDeep);
    EXPECT_EQ(counter.opened, kMaxJSONNesting);
  }
}

// Every value counts against the caller's bound, member names do not; the value one too many is
// refused at its first byte, before it is reported, and Begin starts the count afresh.
TEST(JSONParserTest, RefusesTheValueThatPassesTheBound) {
  struct BoundCase {
    std::string text;
    std::uint64_t mostValues;
    std::ptrdiff_t refusedAt;  // the byte whose Write raises; -1 for a tree
  };
  // The three spaces use up the wait for the byte-order mark, so each later byte is judged in its
  // own Write. The array is left unclosed after a comma, which does not matter because the bound
  // stops the parser long before the end.
  std::string flood = "   [";
  for (int i = 0; i < 100'000; ++i) {
    flood += "0,";
  }
  // A container counts as one value beside its elements: "[0,0]" holds three, so a bound of 2
  // refuses the second 0, at byte 3. In the flood the array and 999 zeros use up the bound of
  // 1000. Zero number k stands at byte 4 + 2 * (k - 1), so the 1000th, the one refused, is at
  // 2002.
  const BoundCase cases[] = {
      {"[0,0]", 3, -1},
      {"[0,0]", 2, 3},
      {"   1", 0, 3},  // the first three bytes wait for the byte-order mark
      {"   []", 1, -1},
      {"   [[[]]]", 2, 5},
      {R"({"a":1,"b":2})", 3, -1},
      {R"({"a":1,"b":[]})", 2, 11},
      {R"(["x", true, null, 1.5])", 4, 18},
      {flood, 1000, 4 + 2 * 999},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + ", bound " + std::to_string(c.mostValues));
    EventRecorder recorder;
    JSONParser parser;
    // Set once, before both rounds: the second round relies on the limit staying in force across
    // Begin while the count returns to zero.
    parser.SetReceiver(recorder).SetValueLimit(c.mostValues);
    for (int round = 0; round < 2; ++round) {
      recorder.events.clear();
      parser.Begin(UTF8());
      std::ptrdiff_t refusedAt = -1;
      // One byte per Write makes "at" the exact position of the byte that raised. The loop ends
      // there, since the parser is not written to again before the next Begin.
      for (std::size_t at = 0; at < c.text.size() && refusedAt < 0; ++at) {
        try {
          parser.Write(std::string_view(c.text).substr(at, 1));
        } catch (const JSONTooManyValues&) {
          refusedAt = static_cast<std::ptrdiff_t>(at);
        }
      }
      EXPECT_EQ(refusedAt, c.refusedAt);
      if (refusedAt < 0) {
        // A text within its bound must also be a complete document, so End has to accept it.
        EXPECT_NO_THROW(parser.End());
        continue;
      }
      // Nothing of the refused value was reported: the events hold exactly the bound's values.
      std::uint64_t values = 0;
      for (const std::string& event : recorder.events) {
        // Each comparison adds 0 or 1. Containers and strings are counted by their Begin event;
        // BeginDocument and BeginKey are left out because they open no value. The other scalars
        // have one event each, and the End and Text events match neither sum. The array of four
        // elements gives BeginArray, BeginString, Bool and Null, which is 4.
        values += event.starts_with("Begin") && event != "BeginDocument" && event != "BeginKey";
        values += event.starts_with("Integer") || event.starts_with("Float") ||
                  event.starts_with("Bool") || event == "Null";
      }
      EXPECT_EQ(values, c.mostValues);
    }
  }
}

// A document read from a reader crosses the pump's 4,096-byte blocks anywhere.
TEST(ParseJSONTest, ReadsAWholeDocumentFromAReader) {
  std::string document = "\xEF\xBB\xBF[";
  std::string expected = "[";
  for (int i = 0; i < 1500; ++i) {
    document += (i == 0 ? "" : ",") + ("{\"k\":\"v" + std::to_string(i) + "\"}");
    expected += (i == 0 ? "" : ",") + ("{\"k\"=s:\"v" + std::to_string(i) + "\"}");
  }
  document += "]";
  expected += "]";
  // Guards the premise of the test. The 1500 objects of 10 to 13 bytes, with commas, brackets and
  // the mark, make 19,894 bytes, above 3 * 4,096 = 12,288, so several block edges fall inside the
  // array.
  ASSERT_GT(document.size(), 3 * kTransferBufferBytes);
  ConstDataReader reader(document);
  EXPECT_EQ(JSONDescriber::Describe(ParseJSON(reader)), expected);

  // A reader without bytes fails like the empty text in the table: the input ends before a value
  // has begun.
  ConstDataReader empty{UText<UTF8>()};
  EXPECT_THROW(ParseJSON(empty), InvalidJSON);
}

TEST(ParseJSONTest, ReadsAFile) {
  const ScratchDirectory scratch;
  // The 5000 spaces fill the first 4,096-byte block and run into the second, so the object itself
  // arrives in a later block than the start of the file.
  WriteFile(scratch.Path("message.json"),
            std::string(5000, ' ') + R"({"Path":"/a/b","N":[1,2.5]})");
  // "N" is described before "Path" although the file has them the other way round, because an
  // object keeps its members in the order of their names.
  EXPECT_EQ(JSONDescriber::Describe(ParseJSONFile(scratch.Location("message.json"))),
            R"({"N"=[i:1,f:2.5],"Path"=s:"/a/b"})");
  // Each byte of this text is valid so far, so only the end of the file can show that the value is
  // missing.
  WriteFile(scratch.Path("truncated.json"), R"({"Path":)");
  EXPECT_THROW(ParseJSONFile(scratch.Location("truncated.json")), InvalidJSON);
  EXPECT_THROW(ParseJSONFile(scratch.Location("missing.json")), FileNotFoundError);
}

TEST(JSONValueMakerTest, GivesNoValueForAnEmptyBody) {
  JSONValueMaker maker;
  // No event has reached the maker, so it has no root; Result raises instead of handing out an
  // empty pointer.
  EXPECT_THROW(maker.Result(), NoJSONValue);
}

}  // namespace
