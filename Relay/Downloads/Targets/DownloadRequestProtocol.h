#pragma once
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
void WriteDownloadRequestTargets(const std::vector<DownloadRequestTarget>& targets,
                                 DataReceiver& receiver);
std::vector<DownloadRequestTarget> ReadDownloadRequestTargets(DataReader& reader);
void WriteDownloadResponses(const std::vector<DownloadResponse>& responses, DataReceiver& receiver);
std::vector<DownloadResponse> ReadDownloadResponses(DataReader& reader);
