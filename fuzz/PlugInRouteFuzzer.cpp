// Request targets as clients send them, routed as the server routes them: the normal form of the
// path (RequestTargetPath), decoded but for "%2F" and lower-cased (PlugInRegistry::Key), to the
// plug-in of the longest registered "/"-bounded prefix. The registry's answer must be the one a
// plain search over every registered path gives. The input is the request target.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugIn.h"
#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"
#include "Shared/Portable/Vantreel/HTTP/Server/RequestTargetPath.h"
#include "Shared/Portable/Vantreel/Text/ICUResult.h"
#include "fuzz/FuzzSupport.h"

namespace {

class NamedPlugIn : public HTTPPlugIn {
 public:
  explicit NamedPlugIn(UText<UTF8> name) : HTTPPlugIn(name, true) {}
  void HandleRequest(std::unique_ptr<HTTPPlugInInterface>) override {}
};

// Registered paths, lower-cased as the registry keeps them.
constexpr std::string_view kPaths[] = {
    "",  "a", "a/b", "a/b/c.exe", "cgi-bin/qzenterprise/clientregister.exe", "notify", "%41",
};

const PlugInRegistry& Registry() {
  static const PlugInRegistry* const registry = [] {
    auto* made = new PlugInRegistry;
    for (const std::string_view path : kPaths) {
      made->Register(std::make_unique<NamedPlugIn>(UText<UTF8>(path)));
    }
    return made;
  }();
  return *registry;
}

// The plug-in of the longest path p with key == p or key beginning with p + "/".
const ServerPlugIn* SearchEveryPath(std::string_view key) {
  const ServerPlugIn* found = nullptr;
  std::size_t longest = 0;
  for (const auto& plugIn : Registry().PlugIns()) {
    const std::string_view path = plugIn->Name().View();
    const bool matches =
        key == path || (key.size() > path.size() && key.substr(0, path.size()) == path &&
                        key[path.size()] == '/');
    if (matches && (found == nullptr || path.size() >= longest)) {
      found = plugIn.get();
      longest = path.size();
    }
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const UText<UTF8> target(reinterpret_cast<const char*>(data),
                           reinterpret_cast<const char*>(data) + size);
  std::string normalised;
  std::optional<UText<UTF8>> path;
  if (!FuzzExpecting<HTTPRequestError>([&] { path = RequestTargetPath(target, normalised); }) ||
      !path) {
    return 0;
  }
  FUZZ_CHECK(!path->IsEmpty() && *path->begin() == '/');
  FUZZ_CHECK((path->begin() >= target.begin() && path->end() <= target.end()) ||
             path->begin() == normalised.data());
  FUZZ_CHECK(path->View().find_first_of("?#") == std::string_view::npos);
  FuzzExpecting<ICUResult>([&] {
    const PlugInRegistry::Key key(*path);
    FUZZ_CHECK(Registry().FindPlugIn(*path) == SearchEveryPath(key.View()));
    // The key separates where the normal form does, and nowhere else: an escaped "/" is a byte.
    FUZZ_CHECK(std::count(key.View().begin(), key.View().end(), '/') + 1 ==
               std::count(path->begin(), path->end(), '/'));
  });
  return 0;
}
