// The JSON parser and tree maker: the document read whole (ParseJSON) and written into the parser
// in blocks of a size the input chooses must give the same tree, or fail both ways. The blockwise
// reading also bounds the values at a number the input chooses: a document within the bound reads
// as without it, and one beyond it is refused after exactly the bound's values were reported.
#include <cmath>
#include <cstdio>
#include <string>

#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/JSON/Errors.h"
#include "Shared/Portable/Vantreel/JSON/JSONParser.h"
#include "Shared/Portable/Vantreel/JSON/JSONValue.h"
#include "Shared/Portable/Vantreel/JSON/JSONValueMaker.h"
#include "Shared/Portable/Vantreel/JSON/ParseJSON.h"
#include "fuzz/FuzzSupport.h"

namespace {

// The tree as one text that tells every kind, value and order apart.
class TreeText : public JSONValueVisitor {
 public:
  std::string text;

  void Object(JSONObject& value) override {
    text += '{';
    for (const auto& [name, member] : value.GetMembers()) {
      Quoted(name.Text());
      member->Accept(*this);
    }
    text += '}';
  }
  void Array(JSONArray& value) override {
    text += '[';
    for (const SharingPtr<JSONValue>& element : value.Elements()) {
      element->Accept(*this);
    }
    text += ']';
  }
  void Null(JSONNull&) override { text += 'n'; }
  void Bool(JSONBool& value) override { text += value.Value() ? 't' : 'f'; }
  void Float(JSONFloat& value) override {
    char number[40];
    std::snprintf(number, sizeof number, "F%a,", value.Value());
    text += number;
  }
  void Integer(JSONInteger& value) override { text += "I" + std::to_string(value.Value()) + ","; }
  void String(JSONString& value) override { Quoted(value.Text()); }

 private:
  void Quoted(UText<UTF8> bytes) {
    text += "S" + std::to_string(bytes.Length()) + ":";
    text.append(bytes.begin(), bytes.end());
  }
};

// Passes every event on and counts the values among them.
class ValueCounter : public JSONReceiver {
 public:
  explicit ValueCounter(JSONReceiver& next) : next_(next) {}
  std::uint64_t values = 0;

  void BeginDocument() override { next_.BeginDocument(); }
  void EndDocument() override { next_.EndDocument(); }
  void BeginObject() override {
    ++values;
    next_.BeginObject();
  }
  void EndObject() override { next_.EndObject(); }
  void BeginArray() override {
    ++values;
    next_.BeginArray();
  }
  void EndArray() override { next_.EndArray(); }
  void BeginKey() override { next_.BeginKey(); }
  void EndKey() override { next_.EndKey(); }
  void BeginString() override {
    ++values;
    next_.BeginString();
  }
  void EndString() override { next_.EndString(); }
  void Text(UText<UTF8> piece) override { next_.Text(piece); }
  void Integer(Int64 value) override {
    ++values;
    next_.Integer(value);
  }
  void Float(double value) override {
    ++values;
    next_.Float(value);
  }
  void Bool(bool value) override {
    ++values;
    next_.Bool(value);
  }
  void Null() override {
    ++values;
    next_.Null();
  }

 private:
  JSONReceiver& next_;
};

#define JSON_FAILURES InvalidJSON, NoJSONValue, DataOverflow

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::size_t block = input.TakeByte() % 16 + 1;
  const std::uint64_t mostValues = input.TakeByte();
  const std::string_view document = input.Rest();

  std::string whole;
  const bool wholeParsed = FuzzExpecting<JSON_FAILURES>([&] {
    ConstDataReader reader(UText<UTF8>(document.data(), document.data() + document.size()));
    TreeText tree;
    ParseJSON(reader)->Accept(tree);
    whole = tree.text;
  });

  std::string pieces;
  bool tooMany = false;
  JSONValueMaker maker;
  ValueCounter counter(maker);
  const bool piecesParsed = FuzzExpecting<JSON_FAILURES>([&] {
    JSONParser parser;
    parser.SetReceiver(counter).SetValueLimit(mostValues);
    parser.Begin(UTF8());
    try {
      for (std::size_t at = 0; at < document.size(); at += block) {
        const std::string_view piece = document.substr(at, block);
        parser.Write(UText<UTF8>(piece.data(), piece.data() + piece.size()));
      }
      parser.End();  // a text of fewer than three bytes is run only here
    } catch (const JSONTooManyValues&) {
      tooMany = true;
      throw;
    }
    TreeText tree;
    maker.Result()->Accept(tree);
    pieces = tree.text;
  });

  FUZZ_CHECK(counter.values <= mostValues);
  if (tooMany) {
    FUZZ_CHECK(counter.values == mostValues);
    return 0;
  }
  FUZZ_CHECK(wholeParsed == piecesParsed);
  FUZZ_CHECK(whole == pieces);
  return 0;
}
