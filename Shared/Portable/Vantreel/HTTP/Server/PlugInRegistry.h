#pragma once
#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Portable/Vantreel/HTTP/Server/ServerPlugIn.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The server's routes: each plug-in under its paths, lower-cased, and the plug-ins themselves.
// A request goes to the plug-in whose path is the longest "/"-bounded prefix of the request's path
// (HTTPRequestParameters::TargetPath, normalised as the request line was read) once that is decoded
// and lower-cased: "/a/b/c" is tried as "a/b/c", then "a/b", then "a"; "/a/" finds "a", "/a/bc"
// never finds "a/b", "/" finds only a plug-in registered under the empty path. An escaped "/" is
// a byte of its segment on every road, as in the normal form: "/a%2Fb/c" is tried as "a%2fb/c",
// then "a%2fb", and never finds "a/b".
// Ownership: owns the plug-ins; made and filled before the server, and outlives it.
// Threads: filled on the service thread before the pump runs; read-only (no lock) while it runs.
class PlugInRegistry {
 public:
  // What a URL path is looked up as: without one leading "/", percent-decoded but for "%2F", which
  // stays an escape (an escape cut short stays as written), lower-cased in the root locale. A key
  // of a path of ASCII bytes without escapes, at most kInPlaceBytes long (almost every request's),
  // is made in the key itself; any other in text of its own. Raises ICUResult when lower-casing
  // fails. Not copyable: the key's text may lie inside it.
  class Key {
   public:
    static constexpr std::size_t kInPlaceBytes = 256;

    explicit Key(UText<UTF8> urlPath);
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    std::string_view View() const noexcept { return view_; }

   private:
    std::array<char, kInPlaceBytes> inPlace_;
    CopiedUString<UTF8> made_;
    std::string_view view_;
  };

  PlugInRegistry() = default;
  PlugInRegistry(const PlugInRegistry&) = delete;
  PlugInRegistry& operator=(const PlugInRegistry&) = delete;

  // Takes the plug-in and maps each of its paths, lower-cased (not decoded), to it; a path that
  // another plug-in had goes to this one. Raises NullPlugInError for null (and owns nothing then),
  // and ICUResult when lower-casing fails.
  void Register(std::unique_ptr<ServerPlugIn> plugIn);
  // The plug-in for a request's URL path (the path alone, never the query), or null when none
  // matches: the route of its Key. Raises ICUResult when lower-casing fails. A path of ASCII bytes
  // without escapes (almost every request's) is its own key but for the case, and no route is
  // longer than the longest registered: only the part of it that a route can match is lower-cased,
  // and only prefixes as long as some route are looked up.
  ServerPlugIn* FindPlugIn(UText<UTF8> urlPath) const;

  const std::vector<std::unique_ptr<ServerPlugIn>>& PlugIns() const noexcept { return plugIns_; }

 private:
  // The plug-in of the route key or of its longest prefix that ends before a "/".
  ServerPlugIn* FindRoute(std::string_view key) const;

  std::map<std::string, ServerPlugIn*, std::less<>> routes_;
  // Whether some route is this many bytes long, for each length up to the longest route's.
  std::vector<bool> routeLengths_;
  std::vector<std::unique_ptr<ServerPlugIn>> plugIns_;
};
