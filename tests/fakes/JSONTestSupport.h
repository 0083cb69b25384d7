#pragma once
#include <cstdio>
#include <string>
#include <string_view>

#include "Shared/Portable/Vantreel/JSON/JSONParser.h"
#include "Shared/Portable/Vantreel/JSON/JSONValue.h"
#include "Shared/Portable/Vantreel/JSON/JSONValueMaker.h"

// Test helpers shared by the JSON tests: parsing a text in blocks of a given size, and a compact
// description of a tree that shows kinds, values, member order and text bytes.

// Parses the text written in blocks of "block" bytes (all at once for 0) and returns the root.
inline SharingPtr<JSONValue> ParseInBlocks(std::string_view text, std::size_t block = 0) {
  JSONValueMaker maker;
  JSONParser parser;
  parser.SetReceiver(maker);
  parser.Begin(UTF8());
  if (block == 0) {
    block = text.size() + 1;
  }
  for (std::size_t at = 0; at < text.size(); at += block) {
    parser.Write(text.substr(at, block));
  }
  parser.End();
  return maker.Result();
}

// i:42, f:1500, s:"text" (bytes outside ASCII as \xHH), true, false, null, [a,b], {k=v,...}.
class JSONDescriber : public JSONValueVisitor {
 public:
  static std::string Describe(const SharingPtr<JSONValue>& value) {
    JSONDescriber describer;
    value->Accept(describer);
    return describer.text_;
  }

  void Object(JSONObject& value) override {
    text_ += "{";
    const char* separator = "";
    for (const auto& [name, member] : value.GetMembers()) {
      text_ += separator + Quoted(name.Text().View()) + "=" + Describe(member);
      separator = ",";
    }
    text_ += "}";
  }
  void Array(JSONArray& value) override {
    text_ += "[";
    const char* separator = "";
    for (const SharingPtr<JSONValue>& element : value.Elements()) {
      text_ += separator + Describe(element);
      separator = ",";
    }
    text_ += "]";
  }
  void Null(JSONNull&) override { text_ += "null"; }
  void Bool(JSONBool& value) override { text_ += value.Value() ? "true" : "false"; }
  void Float(JSONFloat& value) override {
    char number[32];
    std::snprintf(number, sizeof number, "f:%g", value.Value());
    text_ += number;
  }
  void Integer(JSONInteger& value) override { text_ += "i:" + std::to_string(value.Value()); }
  void String(JSONString& value) override { text_ += "s:" + Quoted(value.Text().View()); }

 private:
  static std::string Quoted(std::string_view bytes) {
    std::string quoted = "\"";
    for (const char byte : bytes) {
      const unsigned b = static_cast<unsigned char>(byte);
      if (b < 0x20 || b >= 0x7F) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\x%02X", b);
        quoted += escape;
      } else {
        quoted += byte;
      }
    }
    return quoted + "\"";
  }

  std::string text_;
};
