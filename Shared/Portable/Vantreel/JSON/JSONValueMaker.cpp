/*
 * Builds a value tree from parser events using two stacks. values_ holds the open containers,
 * innermost last, and finally the root; names_ holds member names whose values are not finished.
 * Scalars go straight to Add, while containers wait on values_ until their end event.
 */
#include "Shared/Portable/Vantreel/JSON/JSONValueMaker.h"

#include "Shared/Portable/Vantreel/JSON/Errors.h"

SharingPtr<JSONValue> JSONValueMaker::Result() const {
  if (values_.empty()) {
    throw NoJSONValue();
  }
  return values_.back();
}

void JSONValueMaker::BeginObject() { values_.push_back(MakeJSONValue<JSONObject>()); }

void JSONValueMaker::BeginArray() { values_.push_back(MakeJSONValue<JSONArray>()); }

void JSONValueMaker::EndKey() { names_.push_back(text_.TakeString()); }

void JSONValueMaker::EndString() { Add(MakeJSONValue<JSONString>(text_.TakeString())); }

void JSONValueMaker::Integer(Int64 value) { Add(MakeJSONValue<JSONInteger>(value)); }

void JSONValueMaker::Float(double value) { Add(MakeJSONValue<JSONFloat>(value)); }

void JSONValueMaker::Bool(bool value) { Add(MakeJSONValue<JSONBool>(value)); }

void JSONValueMaker::Null() { Add(MakeJSONValue<JSONNull>()); }

void JSONValueMaker::EndContainer() {
  if (values_.empty()) {
    throw NoJSONValue();
  }
  // Must leave the stack before Add, which would otherwise take the container as its own parent.
  SharingPtr<JSONValue> container = std::move(values_.back());
  values_.pop_back();
  Add(std::move(container));
}

void JSONValueMaker::Add(SharingPtr<JSONValue> value) {
  if (values_.empty()) {
    values_.push_back(std::move(value));
    return;
  }
  JSONValue& parent = *values_.back();
  if (parent.IsObject()) {
    if (names_.empty()) {
      throw NoJSONValue();
    }
    // The innermost name belongs to this value: in {"a":{"b":1}}, "b" is used first and "a" waits
    // until the inner object ends.
    parent.AddPair(std::move(names_.back()), std::move(value));
    names_.pop_back();
  } else {
    parent.AddValue(std::move(value));
  }
}
