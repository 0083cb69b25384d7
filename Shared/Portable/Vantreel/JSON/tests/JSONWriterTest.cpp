/*
 * Compares the exact text a JSONWriter produces with the expected text, so a stray space or a
 * missing comma fails a case. Each case is a script of writer calls, which Written runs between
 * Begin and End on a fresh string output. The remaining tests cover the optional integer,
 * including its refusal, and the escaper used without a writer.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Shared/Portable/Vantreel/Data/UStringBuilder.h"
#include "Shared/Portable/Vantreel/JSON/JSONEscaper.h"
#include "Shared/Portable/Vantreel/JSON/JSONWriter.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"

namespace {

using namespace std::literals;

// Begin and End are called here, so a script holds only the calls between them and starts with no
// separator due.
std::string Written(const std::function<void(JSONWriter&)>& script) {
  UStringBuilder<UTF8> output;
  JSONWriter writer(output);
  writer.Begin();
  script(writer);
  writer.End();
  return output.Text().StdString();
}

struct WriterCase {
  const char* name;
  std::function<void(JSONWriter&)> script;
  std::string expected;
};

const WriterCase kWriterCases[] = {
    {"NestedObjects",
     [](JSONWriter& w) {
       w.BeginObject();
       w.Key("a");
       w.BeginObject();
       w.Key("b");
       w.Integer(1);
       w.EndObject();
       // Closing the inner object made a separator due, so this key writes the comma: {"a":{"b":1}
       // is followed by ,"c":.
       w.Key("c");
       w.Integer(-2);
       w.EndObject();
     },
     R"({"a":{"b":1},"c":-2})"},
    {"NestedArrays",
     [](JSONWriter& w) {
       w.BeginArray();
       w.BeginArray();
       w.Integer(1);
       w.EndArray();
       w.String("x");
       w.Null();
       w.EndArray();
     },
     R"([[1],"x",null])"},
    {"EmptyContainers",
     [](JSONWriter& w) {
       w.BeginArray();
       w.BeginObject();
       w.EndObject();
       // An empty container is still a value, so this one gets a comma after "{}".
       w.BeginArray();
       w.EndArray();
       w.EndArray();
     },
     "[{},[]]"},
    {"ObjectAfterMember",
     [](JSONWriter& w) {
       BeginJSONObject(w);
       w.Key("k");
       WriteJSONString(w, "v");
       w.Key("o");
       w.BeginArray();
       w.EndArray();
       w.Key("n");
       w.Null();
       EndJSONObject(w);
     },
     R"({"k":"v","o":[],"n":null})"},
    {"ExtremeIntegers",
     [](JSONWriter& w) {
       w.BeginArray();
       // Its magnitude, 9223372036854775808, does not fit an Int64, so it cannot be had by
       // negating the value in that type.
       w.Integer(INT64_MIN);
       w.Integer(INT64_MAX);
       w.Integer(0);
       w.EndArray();
     },
     "[-9223372036854775808,9223372036854775807,0]"},
    {"EscapedKeyAndString",
     [](JSONWriter& w) {
       w.BeginObject();
       w.Key("a/'\"\\\t\x01\x7F"sv);
       // The "sv" suffix keeps the length, so the text goes on past its zero byte, where a plain C
       // string would end. The two bytes of the last character are written unescaped.
       w.String("\x1B\b\f\n\r\x00\xC3\xA9"sv);
       w.EndObject();
     },
     R"({"a\u002f\u0027\"\\\t\u0001\u007f":"\u001b\b\f\n\r\u0000)"
     "\xC3\xA9\"}"},
};

TEST(JSONWriterTest, WritesSeparatorsAndEscapesWithoutWhitespace) {
  for (const WriterCase& c : kWriterCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Written(c.script), c.expected);
  }
}

TEST(JSONWriterTest, WritesAnOptionalIntegerOrNullAndRefusesOneBeyond63Bits) {
  EXPECT_EQ(Written([](JSONWriter& w) {
              w.BeginObject();
              WriteOptionalJSONInteger(w, "a", 9223372036854775807u);
              WriteOptionalJSONInteger(w, "b", std::nullopt);
              w.EndObject();
            }),
            R"({"a":9223372036854775807,"b":null})");
  EXPECT_EQ(Written([](JSONWriter& w) {
              w.BeginObject();
              try {
                // This is 2^63, one more than an Int64 holds. As the key is not written either,
                // the handler can go on in the same object and still get valid JSON.
                WriteOptionalJSONInteger(w, "c", 9223372036854775808u);
              } catch (const NumeralTooLarge&) {
                w.Key("refused");
                w.Null();
              }
              w.EndObject();
            }),
            R"({"refused":null})");
}

TEST(JSONEscaperTest, EscapesWhatIsWrittenThroughIt) {
  UStringBuilder<UTF8> output;
  JSONEscaper escaper(output);
  escaper.Begin(UTF8());
  // Escapes fall on both sides of the edge between the two writes. Unlike String, the escaper puts
  // no quotes around the text.
  escaper.Write("x\"");
  escaper.Write("/y");
  escaper.End();
  EXPECT_EQ(output.Text(), UText<UTF8>(R"(x\"\u002fy)"));
}

}  // namespace
