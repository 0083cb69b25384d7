#pragma once
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Values/IntegerTypes.h"

// The events of a JSON document, as the parser (JSONParser.h) recognises them. A document is
// BeginDocument, one value and EndDocument. An object is BeginObject, for each member BeginKey, the
// name as Text pieces, EndKey and the member's value, then EndObject; an array is BeginArray, its
// values and EndArray; a string is BeginString, Text pieces and EndString. A key or string may come
// in any number of Text pieces (one per run between escapes and per block, one per escape), each
// valid only during the call. Threads: the thread that drives the parser.
class JSONReceiver {
 public:
  virtual ~JSONReceiver() = default;
  virtual void BeginDocument() = 0;
  virtual void EndDocument() = 0;
  virtual void BeginObject() = 0;
  virtual void EndObject() = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
  virtual void BeginKey() = 0;
  virtual void EndKey() = 0;
  virtual void BeginString() = 0;
  virtual void EndString() = 0;
  // A piece of the current key or string, UTF-8 with escapes resolved.
  virtual void Text(UText<UTF8> piece) = 0;
  virtual void Integer(Int64 value) = 0;
  virtual void Float(double value) = 0;
  virtual void Bool(bool value) = 0;
  virtual void Null() = 0;
};
