#pragma once
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// The URL under which the relay's file serving publishes a file or folder below the web root: the
// path from the web root to the location ("/" and each name, a final "/" with `folder`) resolved
// against the base URL, the machine setting "Hostname" of "Dazovevari Ruruvo"/"Installer"
// (default "http://127.0.0.1:52311"), read once per process. The walk up compares path texts byte
// for byte; a location outside the web root raises the file layer's error for a root without
// parent. Threads: any.
CopiedUString<UTF8> LocalFileURL(const FileLocation& webRoot, const FileLocation& location,
                                 bool folder);

// Forgets the base URL read, so that the next call reads the setting again.
void ResetLocalFileBaseURLForTest();
