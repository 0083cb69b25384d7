#pragma once
#include <cstddef>
#include <functional>
#include <vector>

#include "Relay/Downloads/Targets/DownloadRequestTarget.h"
#include "Relay/Downloads/Targets/DownloadResponse.h"
#include "Shared/Portable/Vantreel/Data/DataReader.h"
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"

// The two bodies of a DownloadRequest POST, which a relay sends to its parent and answers for its
// children: the version line "0", then one object per line, every line (the last included) ended
// by one LF. A request holds target texts (FormatDownloadRequestTarget), a reply one line per
// requested target (FormatDownloadResponse), both in the caller's order.
// Readers cut lines at LF, CR, CR LF or LF CR; the first line is the version and is never read as
// an object; empty lines are skipped; a last line without a break is read too; an empty body is an
// empty list. The first line that does not parse ends reading with its failure (no partial list):
// NotADownloadRequestTarget for a request, ParseDownloadResponse's failures for a reply. The
// reader's failures pass through. Writers begin and end the receiver.
// The most targets one request body carries: a relay's download round asks its parent for no more
// at once, and the DownloadRequest plug-in refuses a body with more.
inline constexpr std::size_t kMostDownloadRequestTargets = 1000;

void WriteDownloadRequestTargets(const std::vector<DownloadRequestTarget>& targets,
                                 DataReceiver& receiver);
std::vector<DownloadRequestTarget> ReadDownloadRequestTargets(DataReader& reader);
// A request body from outside: as above, with at most `mostTargets` targets, the line that would
// be one more raising TooManyDownloadRequestTargets before it is parsed, and a line that is no
// target raising NotADownloadRequestTarget with its ordinal; `each` is given every target as it is
// read, and its failure ends reading.
std::vector<DownloadRequestTarget> ReadDownloadRequestTargets(
    DataReader& reader, std::size_t mostTargets,
    const std::function<void(const DownloadRequestTarget&)>& each);
void WriteDownloadResponses(const std::vector<DownloadResponse>& responses, DataReceiver& receiver);
std::vector<DownloadResponse> ReadDownloadResponses(DataReader& reader);
