#pragma once
#include <vector>

#include "Relay/Downloads/Status/ActionDownloadStatus.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class DataReceiver;

// The "Download Status Report" page of the records: the head, then the sections "Failed:",
// "Ready:", "In process:" and "Pending:", each listing its actions in ascending order (a Failed
// one with a retry link below the escaped base, when it is not empty; an InProgress one with its
// local date), each download numbered with its progress and URL, a Failed action's error lines;
// then "</BODY></HTML>". Every text that comes from the download state (URLs, errors) is escaped
// for HTML. Begins and ends the body. Its failures pass through, leaving the page cut.
void WriteDownloadStatusPageBody(DataReceiver& body, std::vector<ActionDownloadStatus> actions,
                                 UText<UTF8> escapedRetryBase);
