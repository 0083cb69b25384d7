/*
 * Looks up the two report folders and creates them on request. The lock covers only the reading of
 * the setting; the folder is created after its release, so slow disk work does not hold up other
 * readers.
 */
#include "Relay/ReportUpload/Store/ReportSettings.h"

#include "Relay/Settings/GatherSettingNames.h"
#include "Relay/Settings/SettingReads.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionHold.h"

FileLocation ReportSettings::GetZolverBufferDir() {
  FileLocation folder;
  {
    const CriticalSectionHold hold(lock_);
    folder = MachinePathOr(GatherSettingNames::kZolverBufferDir, "ZolverData", "BufferDir");
  }
  return CreatedFolder(folder);
}

FileLocation ReportSettings::GetZolverFastBufferDir() {
  FileLocation folder;
  {
    const CriticalSectionHold hold(lock_);
    folder = MachinePathOr(GatherSettingNames::kZolverFastBufferDir, "ZolverData", "FastBufferDir");
  }
  return CreatedFolder(folder);
}
