#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/FileLists/STDFileList.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"

// Reads a downloaded file-list document, plain or in a "##SC001" container, with every list it
// holds (nested in multipart/mixed, or signed, whose signatures are not checked here) merged into
// one, into "list". "callerVersion" is the site version the caller holds: the list's difference
// URL is the one from that version. The list changes only when the whole document was read; every
// failure leaves it as it was, but for an action-site epoch the time parser refuses, which leaves
// it cleared. Failures: NotAFileList, the file errors, ZlibError, and those of the entries and
// headers (FileListEntryMaker.h, FileListHeaderSetMaker.h). Threads: any thread; the list belongs
// to the caller.
void ReadFileList(const FileLocation& location, std::uint32_t callerVersion, STDFileList& list);
