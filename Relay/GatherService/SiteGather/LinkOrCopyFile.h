#pragma once
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/WriteRoom.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

// Gives the new name `target` (nothing may be there; its folder must exist) the content of
// `source` with the last-write time `time`: a hard link (TryLinkFile) when the source has that
// time already, which costs no room; otherwise, and where the file system refuses the link, a copy
// (CopyFileChecked, which asks the room for the source's size first) given that time. Both names
// of a link share one content and one time, so only files that are never written in place may be
// placed so: the files of site versions and of the gather cache, which are only ever replaced by a
// new file (a rename, or a removal before the write) or removed.
// Failures: the copy's, the room's refusal among them (no target left); the link's other than a
// refusal; setting the copy's time (the copy stays). Threads: the caller's.
void LinkOrCopyFile(const FileLocation& source, const FileLocation& target, Time time,
                    WriteRoom& room);
