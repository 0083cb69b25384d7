#pragma once
#include "Shared/Portable/Vantreel/Files/FileLocation.h"

// The process's current working directory (getcwd, however long); the empty location when it
// cannot be had (it was removed, or memory ran out). Raises nothing. Threads: any thread; the
// directory is process-wide and may change under a concurrent chdir.
FileLocation CurrentDirectory() noexcept;
