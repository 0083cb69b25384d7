#include "Shared/Portable/Vantreel/HTTP/Server/ServerPlugIn.h"

#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerBodySizeLimit.h"

namespace {

constexpr std::int32_t kTooLargeStatus = 413;

}  // namespace

ServerPlugIn::ServerPlugIn(UText<UTF8> name) { paths_.emplace_back(name); }

void ServerPlugIn::AddPath(UText<UTF8> path) { paths_.emplace_back(path); }

bool ServerPlugIn::IsBodyTooLarge(const HTTPRequestParameters& request) const {
  return IsBodyOverServerLimit(request);
}

HTTPResponse ServerPlugIn::BodyTooLargeAnswer() const { return MakeBodyTooLargeAnswer(); }

bool ServerPlugIn::IsBodyOverServerLimit(const HTTPRequestParameters& request) {
  return request.DeclaredBodyBytes() > GetHTTPServerBodySizeLimit();
}

HTTPResponse ServerPlugIn::MakeBodyTooLargeAnswer() {
  return MakeTextStatusResponse(kTooLargeStatus, HTTPBodySizeLimitReached().Message());
}
