/*
 * Reduces the collected values to a single text or number; the numeric readers go through
 * SingleValue, so several values are refused before any parsing.
 */
#include "Shared/Portable/Vantreel/HTTP/URLParameter.h"

#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

URLParameter::URLParameter(UText<UTF8> name, UText<UTF8> firstValue) : name_(name) {
  values_.emplace_back(firstValue);
}

UText<UTF8> URLParameter::SingleValue() const {
  if (values_.size() > 1) {
    throw MoreThanOneURLValue(name_);
  }
  // The range points into the stored value, so it must not be kept across changes to this object.
  return values_.empty() ? UText<UTF8>() : values_.front().Text();
}

std::uint32_t URLParameter::SingleValueAsNumber() const { return ParseUInt32(SingleValue()); }

std::int64_t URLParameter::SingleValueAsNumber64() const { return ParseInt64(SingleValue()); }
