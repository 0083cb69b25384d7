#pragma once
#include "Relay/Downloads/Targets/DownloadRequestTarget.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"

// Where a download in progress is written, inside the active downloads folder:
// "urlrequest_{action}", "indexed_{action}_{index}" or "dynamic_" and the first hash's digest in
// lower-case hexadecimal, after the target's kind (NotADownloadRequestTarget for none). Only
// numbers and hexadecimal digits reach the name, so no target leaves the folder.
FileLocation DownloadFileName(const FileLocation& activeDownloadsFolder,
                              const DownloadRequestTarget& target);
