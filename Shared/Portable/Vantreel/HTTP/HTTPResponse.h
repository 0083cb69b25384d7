#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// A whole response as one small record: status code, body text (bytes, not interpreted) and
// headers. Plug-ins build their answers in it; the client fills it through HTTPResponseMaker.
// Ownership: owns its fields; copying copies them. Threads: a plain value.
class HTTPResponse {
 public:
  // Status 0, empty body, no headers.
  HTTPResponse() = default;
  HTTPResponse(std::int32_t statusCode, UText<UTF8> body) : statusCode_(statusCode), body_(body) {}

  std::int32_t StatusCode() const noexcept { return statusCode_; }
  void SetStatusCode(std::int32_t statusCode) noexcept { statusCode_ = statusCode; }
  UText<UTF8> Body() const noexcept { return body_; }
  // Replaces the body (pass a string by move to hand over its storage).
  void SetBody(CopiedUString<UTF8> body) noexcept { body_ = std::move(body); }
  const HTTPHeaderMap& Headers() const noexcept { return headers_; }

  // One value through HTTPHeaderMap::Add, so the header size limit applies.
  void AddHeader(UText<UTF8> name, UText<UTF8> value) { headers_.Add(name, value); }
  // Every value of the other map, each through AddHeader.
  void AddHeaders(const HTTPHeaderMap& headers);

 private:
  std::int32_t statusCode_ = 0;
  CopiedUString<UTF8> body_;
  HTTPHeaderMap headers_;
};
