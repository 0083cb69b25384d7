#pragma once
#include <deque>

#include "Shared/Portable/Vantreel/Data/SharingPtr.h"
#include "Shared/Portable/Vantreel/Data/UStringBuilder.h"
#include "Shared/Portable/Vantreel/JSON/JSONReceiver.h"
#include "Shared/Portable/Vantreel/JSON/JSONValue.h"

// The JSONReceiver that builds the tree of a document (JSONValue.h). A container is added to its
// parent when it ends, so an abandoned document leaves only loose containers behind. A member whose
// name repeats keeps the last value. A maker serves one document.
// Failures: NoJSONValue from Result when no value was made; NoJSONValue or CannotAddJSONValue for
// events in an order no parser produces. Threads: one at a time.
class JSONValueMaker : public JSONReceiver {
 public:
  JSONValueMaker() = default;

  // The root value; NoJSONValue when there is none (an empty body).
  SharingPtr<JSONValue> Result() const;

  void BeginDocument() override {}
  void EndDocument() override {}
  void BeginObject() override;
  void EndObject() override { EndContainer(); }
  void BeginArray() override;
  void EndArray() override { EndContainer(); }
  void BeginKey() override { text_.Begin(UTF8()); }
  void EndKey() override;
  void BeginString() override { text_.Begin(UTF8()); }
  void EndString() override;
  void Text(UText<UTF8> piece) override { text_.Write(piece); }
  void Integer(Int64 value) override;
  void Float(double value) override;
  void Bool(bool value) override;
  void Null() override;

 private:
  void EndContainer();
  void Add(SharingPtr<JSONValue> value);

  // No size hint: short texts, most keys and strings, stay in the strings' inline buffers.
  UStringBuilder<UTF8> text_{0};
  std::deque<CopiedUString<UTF8>> names_;
  std::deque<SharingPtr<JSONValue>> values_;
};
