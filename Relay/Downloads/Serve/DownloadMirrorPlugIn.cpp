/*
 * Answers mirror requests by turning the request path into a kind and trying the cheapest source
 * for that kind first. A digest goes straight to the cache, while the action paths first open the
 * download state to learn which digest or readiness is meant. Whatever can't be served goes
 * through one shared miss step, which queues the downloads found for it and answers 404. Parsed
 * paths are kept between requests in members without a lock, so Answer must stay on a single
 * thread.
 */
#include "Relay/Downloads/Serve/DownloadMirrorPlugIn.h"

#include <optional>
#include <vector>

#include "Relay/Downloads/Cache/DownloadCache.h"
#include "Relay/Downloads/State/DownloadState.h"
#include "Relay/Downloads/Targets/DownloadRequestFile.h"
#include "Relay/Downloads/Settings/DownloadSettingsProvider.h"
#include "Relay/Downloads/Manager/DownloadAvailability.h"
#include "Relay/Downloads/Manager/ServiceDownloadManager.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/Server/ResponseSenderSet.h"
#include "Shared/Portable/Vantreel/SQLite/Errors.h"

namespace {

constexpr std::int32_t kNotFoundStatus = 404;

}  // namespace

DownloadMirrorPlugIn::DownloadMirrorPlugIn(DownloadSettingsProvider& settings,
                                           DownloadCache& cache, ServiceDownloadManager& manager)
    : PumpPlugIn("qzmirror/downloads"), settings_(settings), cache_(cache), manager_(manager) {
  // Only a locked database counts as busy. Returning nullopt for every other SQLite error leaves
  // it to the server's general handling.
  FailureAnswers().Register<SQLite::Error>(
      FailureClass::kBusy,
      FailureAnswerTable::TextOf<SQLite::Error>(
          [](const SQLite::Error& error) -> std::optional<CopiedUString<UTF8>> {
            if (!error.IsLocked()) {
              return std::nullopt;
            }
            return CopiedUString<UTF8>();
          }));
}

// The reference points into the map and holds only until a later call clears it, so a caller that
// keeps the result needs a copy.
const DownloadMirrorPath& DownloadMirrorPlugIn::Parse(UText<UTF8> path) {
  const CopiedUString<UTF8> downloads = settings_.GetDownloadsURLPath();
  // Readings depend on the prefix they were parsed against, so a changed setting makes all of them
  // stale at once.
  if (downloads.Text().View() != parsedAgainst_) {
    parsed_.clear();
    parsedAgainst_ = downloads.Text().View();
  }
  const auto found = parsed_.find(path.View());
  if (found != parsed_.end()) {
    return found->second;
  }
  // Checked only after the lookup failed, so a known path never empties the map. With 1024 paths
  // kept, the next new one clears them and is then stored alone.
  if (parsed_.size() >= kMostParsedPaths) {
    parsed_.clear();
  }
  return parsed_
      .emplace(std::string(path.View()), ParseDownloadMirrorPath(path, downloads.Text()))
      .first->second;
}

void DownloadMirrorPlugIn::Answer(const SharingPtr<HTTPRequestParameters>& request,
                                  ResponseSenderSet& senders, const HTTPServerConfiguration&) {
  const std::optional<UText<UTF8>> path = request->TargetPath();
  // Mixing the reference with a temporary in the conditional makes this a copy, so it doesn't
  // depend on the map afterwards.
  const DownloadMirrorPath mirrorPath = path ? Parse(*path) : DownloadMirrorPath();
  // The first file of the cache with the digest that opens; its open tells whether it exists.
  const auto sendFile = [&](const OpenSSLHashValue& digest) {
    // The result decides whether the caller goes on to the miss step, so false must mean that no
    // answer has been sent yet.
    return cache_.OpenFile(digest, [&senders, &request](const FileLocation& file) {
      return senders.ServeFileAt(request, file);
    });
  };
  const auto miss = [&](const std::vector<DownloadRequestTarget>& targets) {
    // With nothing to request the manager is left alone, but the 404 is still sent.
    if (!targets.empty()) {
      manager_.RequestDownloads(targets, QueueMode::kNormal, request->Connection().AddressKey());
    }
    senders.Send(request, MakeErrorPageResponse(kNotFoundStatus));
  };

  switch (mirrorPath.Kind()) {
    case DownloadMirrorPathKind::kNotADownloadPath:
      senders.Send(request, MakeErrorPageResponse(kNotFoundStatus));
      return;
    case DownloadMirrorPathKind::kDigestDownload: {
      if (sendFile(mirrorPath.Hash())) {
        return;
      }
      DownloadState state(settings_.GetDownloadStateDatabasePath(), kStateBusyTimeout);
      miss(state.FindDynamicDownloadsByHash(mirrorPath.Hash()));
      return;
    }
    case DownloadMirrorPathKind::kIndexedDownload: {
      const std::uint32_t action = mirrorPath.ActionID();
      DownloadState state(settings_.GetDownloadStateDatabasePath(), kStateBusyTimeout);
      // Index 0 asks about readiness and names no file. If the action isn't ready, or another
      // index has no known hash or no cached file, control falls through to the miss below.
      if (mirrorPath.Index() == 0) {
        if (IsActionAvailable(action, state, cache_)) {
          senders.Send(request, MakeTextResponse("A"));
          return;
        }
      } else if (const std::optional<OpenSSLHashValue> hash =
                     state.GetIndexedHash(action, mirrorPath.Index())) {
        if (sendFile(*hash)) {
          return;
        }
      }
      // The request covers the action's targets, not just the index asked for.
      miss(ActionTargetsToRequest(action, state));
      return;
    }
    case DownloadMirrorPathKind::kActionDownloadList: {
      const std::uint32_t action = mirrorPath.ActionID();
      DownloadState state(settings_.GetDownloadStateDatabasePath(), kStateBusyTimeout);
      // Looks only at the action's URL request, not at its indexed files as index 0 does, because
      // the list is written from the state alone.
      if (IsDownloadAvailable(DownloadRequestTarget::URLRequest(action), state, cache_)) {
        senders.Send(request, MakeTextResponse(
                                  WriteDownloadRequestFile(action, state.GetIndexedDownloads(action))
                                      .Text()));
        return;
      }
      miss(ActionTargetsToRequest(action, state));
      return;
    }
  }
  // Every case above returns, so this is reached only by a kind the switch doesn't name, which
  // still gets an answer.
  senders.Send(request, MakeErrorPageResponse(kNotFoundStatus));
}
