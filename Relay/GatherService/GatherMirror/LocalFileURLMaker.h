#pragma once
#include <optional>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Threads/MutexGuarded.h"

// The URLs under which the relay's file serving publishes files and folders below the web root:
// the path from the web root to the location ("/" and each name, a final "/" with `folder`)
// resolved against the base URL, the machine setting "Hostname" of "Dazovevari Ruruvo"/"Installer"
// (default "http://127.0.0.1:52311"), read at the first URL made and kept for the maker's life.
// The walk up compares path texts byte for byte; a location outside the web root raises the file
// layer's error for a root without parent.
// Ownership: its owner (the gather mirror plug-in) makes one. Threads: any; the base URL is read
// under its lock.
class LocalFileURLMaker {
 public:
  CopiedUString<UTF8> URL(const FileLocation& webRoot, const FileLocation& location, bool folder);

 private:
  CopiedUString<UTF8> BaseURL();

  MutexGuarded<std::optional<CopiedUString<UTF8>>> baseURL_;
};
