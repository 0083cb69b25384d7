#pragma once
#include <cstdint>
#include <vector>

#include "Relay/Downloads/Targets/DownloadRequestTarget.h"
#include "Relay/Downloads/Status/ActionDownloadStatus.h"
#include "Relay/Downloads/Status/DownloadStatus.h"

class DownloadCache;
class DownloadSettingsProvider;
class DownloadState;
class HTTPPlugInInterface;
template <class E>
class UTextReceiver;

// The per-action summaries of the download state that the status page and the XML report show,
// and the report itself. Every call reads the state afresh; database and cache failures pass to
// the caller. Threads: any thread, each with its own DownloadState.

// One record per action of DownloadState::GetActionIDs, in that order.
std::vector<ActionDownloadStatus> CollectActionDownloadStatuses(DownloadSettingsProvider& settings,
                                                                DownloadCache& cache,
                                                                DownloadState& state);
// The action's indexed downloads, then its recent dynamic ones (at most 20 of the last 7 days);
// State "InProgress" while one is DOWNLOADING, else "Failed" when one FAILED, else "Ready" when the
// action is available, else "Pending"; Error one "Error downloading {target}: {message}" line with
// CR LF per FAILED download ("(unspecified)" without a message); Date the latest change, 0 when
// none is later.
ActionDownloadStatus BuildActionDownloadStatus(std::uint32_t actionID,
                                               DownloadSettingsProvider& settings,
                                               DownloadCache& cache, DownloadState& state);
// Appends the target's status, or nothing when it has no row. TotalBytes is the dynamic size, an
// indexed download's own size or recorded content length; an available download has all its bytes;
// a FAILED one below the retry limit has the whole minutes to its retry plus one (0 once overdue,
// never a wrapped count); a DOWNLOADING one the size of its file in progress (0 without one).
void BuildDownloadStatus(const DownloadRequestTarget& target, DownloadSettingsProvider& settings,
                         DownloadCache& cache, DownloadState& state,
                         std::vector<DownloadStatus>& statuses);

// The document "DownloadReport" of the records (XMLWriter mode 0, no final line break) into the
// output, which it begins and ends.
void WriteDownloadReportDocument(UTextReceiver<UTF8>& output,
                                 const std::vector<ActionDownloadStatus>& actions);
// The whole answer: 200 "text/xml" (with "Content-Encoding: deflate" and a zlib stream when
// compressed), the body chunked as it is written. A failure after the head leaves a cut body.
void WriteDownloadReport(HTTPPlugInInterface& interface, bool compressed,
                         DownloadSettingsProvider& settings, DownloadCache& cache);
