#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Relay/Downloads/Targets/DownloadMirrorPath.h"
#include "Shared/Portable/Vantreel/HTTP/Server/PumpPlugIn.h"

class DownloadCache;
class DownloadSettingsProvider;
class ServiceDownloadManager;

// Serves the downloads of "qzmirror/downloads" (its name and only path) to clients and child
// relays, on the pump thread: no request takes a thread. The path below the downloads URL path
// names a file by digest ("sha1/{hex}"), by action and index ("{action}/{index}"), the readiness of
// an action (index 0, "A" when its URL request is COMPLETED and every indexed file is cached), or
// the action's download list ("{action}/dl_{action}"). A cached file goes out through the senders'
// file service (ranges, throttling, an open descriptor, so an eviction during the send is
// harmless); what is not cached is handed to the manager (kNormal) and answered 404 with the error
// page, so the requester asks again later; a file of the cache whose open finds nothing (a link
// that leads nowhere) is not cached. Digest hits read no database, and the senders keep the files
// open between answers (ResponseSenderSet::ServeFileAt).
// Below the prefix nothing else is served: the folder also holds partly written downloads, so
// every other path is 404.
// The download state is opened per request with a busy time-out of kStateBusyTimeout; a database
// still locked then is a busy failure (503 with the error page) and the pump moves on. Other
// failures pass to the server, which closes the connection.
// Ownership: borrows the settings, cache and manager, which outlive the server. Threads: the pump.
class DownloadMirrorPlugIn : public PumpPlugIn {
 public:
  static constexpr std::int64_t kStateBusyTimeout = 50'000;

  DownloadMirrorPlugIn(DownloadSettingsProvider& settings, DownloadCache& cache,
                       ServiceDownloadManager& manager);

 protected:
  void Answer(const SharingPtr<HTTPRequestParameters>& request, ResponseSenderSet& senders,
              const HTTPServerConfiguration& configuration) override;

 private:
  // The most request paths whose reading is kept; all go when it is full.
  static constexpr std::size_t kMostParsedPaths = 1024;

  // ParseDownloadMirrorPath of the request path, kept for the paths asked for again (clients ask
  // for the same files): the pump reads each once while the downloads URL path stays the same.
  const DownloadMirrorPath& Parse(UText<UTF8> path);

  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const noexcept {
      return std::hash<std::string_view>()(path);
    }
  };

  DownloadSettingsProvider& settings_;
  DownloadCache& cache_;
  ServiceDownloadManager& manager_;
  // The downloads URL path the kept readings were made against, and the readings.
  std::string parsedAgainst_;
  std::unordered_map<std::string, DownloadMirrorPath, PathHash, std::equal_to<>> parsed_;
};
