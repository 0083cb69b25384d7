#pragma once
#include <cstdint>
#include <optional>

#include "Shared/Portable/Vantreel/Data/UTextReceiver.h"
#include "Shared/Portable/Vantreel/Values/IntegerTypes.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"

// Writes JSON text as its peers expect it: members in call order, "," separators inserted by the
// writer, keys and strings escaped (EscapeJSONText), and no whitespace anywhere. Every piece goes
// to the output at once; nothing is buffered. The caller calls the operations in a well-formed
// order (a Key before each member value, containers closed in order): the writer checks no nesting.
// There is no operation for booleans or floating-point numbers.
//
// Separators follow one flag for the current level: a value (or a key) writes "," when the flag is
// set and then sets it; opening a container writes the separator the same way and clears the flag;
// closing a container sets it; a key clears it after its ":", so the member's value gets none.
//
// Ownership: the output is borrowed and must outlive the writer. Threads: one at a time.
class JSONWriter {
 public:
  explicit JSONWriter(UTextReceiver<UTF8>& output) noexcept : output_(&output) {}
  virtual ~JSONWriter() = default;

  // The output's Begin (and a fresh separator state) and End; the writer writes nothing itself.
  void Begin();
  void End();

  // A quoted, escaped member name and ":".
  virtual void Key(UText<UTF8> name);
  void BeginObject() { Open("{"); }
  void EndObject() { Close("}"); }
  void BeginArray() { Open("["); }
  void EndArray() { Close("]"); }
  // A quoted, escaped string value.
  void String(UText<UTF8> text);
  // "-" and the magnitude in decimal, without a plus sign or leading zeros.
  void Integer(Int64 value);
  void Null();

 protected:
  virtual void BeforeValue();
  virtual void Open(UText<UTF8> token);
  virtual void Close(UText<UTF8> token);

 private:
  UTextReceiver<UTF8>* output_;
  bool wroteValue_ = false;
};

// Forwarders used by the components that write simple objects.
inline void BeginJSONObject(JSONWriter& writer) { writer.BeginObject(); }
inline void EndJSONObject(JSONWriter& writer) { writer.EndObject(); }
inline void WriteJSONString(JSONWriter& writer, UText<UTF8> text) { writer.String(text); }
inline void WriteJSONStringValue(JSONWriter& writer, UText<UTF8> text) { writer.String(text); }
// The key, then the number, or null when there is none; a number of 2^63 or more raises
// NumeralTooLarge before anything is written.
void WriteOptionalJSONInteger(JSONWriter& writer, UText<UTF8> key,
                              const std::optional<std::uint64_t>& value);
// A many-version as a string value holding its text form ("1,2"; "" for the all-zero value), as
// JSON messages carry it.
void WriteJSONNumberList(JSONWriter& writer, const ManyVersion& version);
