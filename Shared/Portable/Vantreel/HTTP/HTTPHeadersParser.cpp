/*
 * Holds one field at a time: Header stores the name and empties value_, and EndHeader adds the
 * pair to the map.
 */
#include "Shared/Portable/Vantreel/HTTP/HTTPHeadersParser.h"

#include "Shared/Portable/Vantreel/Data/IgnoreLineReceiver.h"

DataReceiver& HTTPHeadersParser::Header(std::uint64_t, UText<UTF8> name) {
  name_ = name;
  value_.Clear();
  return valueLabeller_;
}

void HTTPHeadersParser::EndHeader(std::uint64_t) { target_->Add(name_, value_); }

LineReceiver& HTTPHeadersParser::Body(std::uint64_t) { return IgnoreLineReceiver::Instance(); }
