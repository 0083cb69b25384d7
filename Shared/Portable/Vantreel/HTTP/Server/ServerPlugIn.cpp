/*
 * Checks requests on behalf of plug-ins: whether the target is one of a plug-in's own paths, and
 * whether the declared body is over the server's limit. The virtual body check and its answer only
 * forward to the static pair, so a subclass can override them while callers without a plug-in
 * still get the common rule.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/ServerPlugIn.h"

#include <algorithm>
#include <optional>

#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerBodySizeLimit.h"
#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"
#include "Shared/Portable/Vantreel/Text/CaseMapping.h"

namespace {

constexpr std::int32_t kTooLargeStatus = 413;

}  // namespace

ServerPlugIn::ServerPlugIn(UText<UTF8> name) { paths_.emplace_back(name); }

void ServerPlugIn::AddPath(UText<UTF8> path) { paths_.emplace_back(path); }

bool ServerPlugIn::IsOneOfItsPaths(const HTTPRequestParameters& request) const {
  const std::optional<UText<UTF8>> target = request.TargetPath();
  if (!target) {
    return false;
  }
  const PlugInRegistry::Key key(*target);
  return std::any_of(paths_.begin(), paths_.end(), [&](const CopiedUString<UTF8>& path) {
    // Only the request goes through the registry's key; a stored path is merely lower-cased, so it
    // must be given without a leading "/".
    return LowerCaseUTF8(path.Text()).Text().View() == key.View();
  });
}

bool ServerPlugIn::IsBodyTooLarge(const HTTPRequestParameters& request) const {
  return IsBodyOverServerLimit(request);
}

HTTPResponse ServerPlugIn::BodyTooLargeAnswer() const { return MakeBodyTooLargeAnswer(); }

bool ServerPlugIn::IsBodyOverServerLimit(const HTTPRequestParameters& request) {
  // A body of exactly the limit still passes.
  return request.DeclaredBodyBytes() > GetHTTPServerBodySizeLimit();
}

HTTPResponse ServerPlugIn::MakeBodyTooLargeAnswer() {
  return MakeTextStatusResponse(kTooLargeStatus, HTTPBodySizeLimitReached().Message());
}
