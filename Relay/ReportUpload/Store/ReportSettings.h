#pragma once
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"

// The report intake's own settings: the folders where posted reports are published for the
// parent's collection. Nothing is cached; each folder is read from its store when it is asked for.
// The names are those of Relay/Settings/GatherSettingNames.h.
// Ownership: owns its lock. Threads: any thread; every read is made under the lock.
class ReportSettings {
 public:
  ReportSettings() = default;
  ReportSettings(const ReportSettings&) = delete;
  ReportSettings& operator=(const ReportSettings&) = delete;

  // The machine values "BufferDir" and "FastBufferDir" of module "Zolver" when set, else storage +
  // "ZolverData" + "BufferDir" or "FastBufferDir"; created with their missing parents
  // (MissingRegistrySetting when no storage path is configured, the folder errors pass through).
  FileLocation GetZolverBufferDir();
  FileLocation GetZolverFastBufferDir();

 private:
  Mutex lock_;
};
