/*
 * Supplies the defaults that discard unwanted pieces; since QuotedString falls back to Token,
 * overriding Token alone also catches quoted strings.
 */
#include "Shared/Portable/Vantreel/HTTP/MIME/StructuredFieldReceiver.h"

#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"

DataReceiver& StructuredFieldReceiver::Token() { return IgnoreDataReceiver::Instance(); }

DataReceiver& StructuredFieldReceiver::DomainLiteral() { return IgnoreDataReceiver::Instance(); }

DataReceiver& StructuredFieldReceiver::Comment() { return IgnoreDataReceiver::Instance(); }

const CharacterClass& StructuredFieldReceiver::Delimiters() const {
  // Static, because the caller receives a reference that must outlive this call.
  static constexpr CharacterClass kNone;
  return kNone;
}
