#pragma once
#include <cstdint>
#include <vector>

#include "Relay/Downloads/Targets/DownloadRequestTarget.h"

class DownloadCache;
class DownloadSettingsProvider;
class DownloadState;
class ServiceDownloadManager;

// The questions every download component asks about downloads, and the handling of the download
// pings of the relay's parent. Those given the settings provider open their own DownloadState for
// the call. Queueing goes through ServiceDownloadManager::RequestDownloads with kRetryNow.
// Database, cache and file failures pass to the caller. Threads: any thread, each with its own
// DownloadState.

// URL request: its row is COMPLETED. Indexed: the digest recorded for (action, index) is in the
// cache (the target's own hashes are not used). Dynamic: one of its hashes is in the cache.
bool IsDownloadAvailable(const DownloadRequestTarget& target, DownloadState& state,
                         DownloadCache& cache);
// The action's URL request and every indexed download recorded for it are available.
bool IsActionAvailable(std::uint32_t actionID, DownloadState& state, DownloadCache& cache);
// Whether the relay holds the action's download list (its URL request is COMPLETED: the list
// fetched from the parent's signed lists replaced the action's indexed rows) and that list gives
// the indexed target's URL at its index, byte for byte: a URL of the list, not one a client named.
// False for any other kind of target.
bool IsListedDownload(const DownloadRequestTarget& target, DownloadState& state);
// Whether the indexed target lies outside the action's download list the relay holds: the list is
// held and has no download at the target's index. Such a target is no download of the action: it
// is never recorded nor queued, so that every indexed row of a held list is the list's.
bool IsOutsideHeldList(const DownloadRequestTarget& target, DownloadState& state);
// Every indexed download of the action once its URL request is COMPLETED; otherwise the URL
// request alone.
std::vector<DownloadRequestTarget> ActionTargetsToRequest(std::uint32_t actionID,
                                                          DownloadState& state);
// Queues the action's FAILED indexed downloads and its FAILED recent dynamic ones at once;
// answers whether there was one.
bool RetryFailedActionDownloads(std::uint32_t actionID, DownloadSettingsProvider& settings,
                                ServiceDownloadManager& manager);
// The parent announces the action's downloads: logs "Download ping: Action {id}" on "debug";
// nothing more for an action without URL request row; answers true when the action is available
// already, else queues ActionTargetsToRequest.
bool HandleActionDownloadPing(std::uint32_t actionID, DownloadSettingsProvider& settings,
                              DownloadCache& cache, ServiceDownloadManager& manager);
// The parent announces a dynamic download by the CRC of a digest (DownloadStateCRC): logs "Dynamic
// download ping: CRC = {crc}"; for each dynamic download of the CRC changed within 7 days, logs it
// and queues it when it is not available and is REQUEST_SUBMITTED or FAILED. Answers whether one
// was available. An unknown CRC logs "Received dynamic download notification for unknown CRC:
// {crc}".
bool HandleDynamicDownloadPing(std::uint32_t crc, DownloadSettingsProvider& settings,
                               DownloadCache& cache, ServiceDownloadManager& manager);
