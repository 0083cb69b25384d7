#include "Shared/Portable/Vantreel/HTTP/Server/HTTPHeaderInserter.h"

#include "Shared/Portable/Vantreel/Data/WriteHeaderField.h"

void HTTPHeaderInserter::Status(std::int32_t code, UText<UTF8> reason) {
  target_.Status(code, reason);
  WriteHeaderMap(headers_, target_);
  if (headers_.Find(kStrictTransportSecurityHeader) == headers_.end()) {
    WriteHeaderField(target_, kStrictTransportSecurityHeader, kStrictTransportSecurityValue);
  }
}
