/*
 * Writes JSON piece by piece to a text receiver, placing commas by one flag. wroteValue_ is true
 * when the next item at this level needs a comma before it. Calls must come in document order, as
 * nesting is not tracked.
 */
#include "Shared/Portable/Vantreel/JSON/JSONWriter.h"

#include "Shared/Portable/Vantreel/JSON/JSONEscaper.h"
#include "Shared/Portable/Vantreel/Values/Errors.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

void JSONWriter::Begin() {
  wroteValue_ = false;
  output_->Begin(UTF8());
}

void JSONWriter::End() { output_->End(); }

void JSONWriter::Key(UText<UTF8> name) {
  BeforeValue();
  output_->Write("\"");
  EscapeJSONText(name, *output_);
  output_->Write("\":");
  // The value after the colon takes no comma; writing it sets the flag again for the next key.
  wroteValue_ = false;
}

void JSONWriter::String(UText<UTF8> text) {
  BeforeValue();
  output_->Write("\"");
  EscapeJSONText(text, *output_);
  output_->Write("\"");
}

void JSONWriter::Integer(Int64 value) {
  BeforeValue();
  output_->Write(FormatDecimal<Int64>(value).Text());
}

void JSONWriter::Null() {
  BeforeValue();
  output_->Write("null");
}

void JSONWriter::BeforeValue() {
  if (wroteValue_) {
    output_->Write(",");
  }
  wroteValue_ = true;
}

void JSONWriter::Open(UText<UTF8> token) {
  if (wroteValue_) {
    output_->Write(",");
  }
  output_->Write(token);
  wroteValue_ = false;
}

void JSONWriter::Close(UText<UTF8> token) {
  // The closed container is itself a value, so whatever follows it needs a comma.
  wroteValue_ = true;
  output_->Write(token);
}

void WriteJSONNumberList(JSONWriter& writer, const ManyVersion& version) {
  writer.String(FormatManyVersion(version));
}

void WriteOptionalJSONInteger(JSONWriter& writer, UText<UTF8> key,
                              const std::optional<std::uint64_t>& value) {
  // Checked before the key is written, so a failure leaves no key without a value.
  if (value && *value > static_cast<std::uint64_t>(INT64_MAX)) {
    throw NumeralTooLarge();
  }
  writer.Key(key);
  if (value) {
    writer.Integer(static_cast<Int64>(*value));
  } else {
    writer.Null();
  }
}
