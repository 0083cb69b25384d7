#pragma once
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The folder in which one version of a site is filled before anyone can fetch it. It lies in the
// gather's work area (GatherOptionsManager::GetGatherWorkFolder: beside the published trees of the
// web root, never below one, so on the mirror root's file system) and becomes the version folder
// by one rename once everything in it has passed its checks (Publish). Until then nothing of it is
// served; a fill that fails is deleted with it, and what a crash leaves is removed at the next
// start (RemoveGatherWorkLeftovers).
// Threads: the caller's.
class VersionWorkFolder {
 public:
  // Makes a new empty folder "{prefix}" and six unique characters (mode 0700, as every version
  // folder then has: only the relay's account reads it) in the work area, which must exist.
  // DirectoryCreateFailed when that fails.
  VersionWorkFolder(const FileLocation& workArea, UText<UTF8> prefix);
  // Unless Committed: a Publish is undone (an exchanged folder is exchanged back, a renamed one
  // renamed back; a failure there is logged on critical as "Unable to restore the folder {path}:
  // {text}" and the new version stays). Then whatever lies at the work folder's place is deleted
  // (the old content after an exchange); a failure is logged on debug as "Unable to delete {path}:
  // {text}" and left for the next start.
  ~VersionWorkFolder();
  VersionWorkFolder(const VersionWorkFolder&) = delete;
  VersionWorkFolder& operator=(const VersionWorkFolder&) = delete;

  const FileLocation& Location() const noexcept { return work_; }
  // The work folder takes the version folder's name in one step: renamed there when nothing is
  // there, else exchanged with what is there (ExchangeItemsChecked: the served folder of a repair,
  // a folder an older fill left), whose content then lies in the work folder. A client sees the
  // old content or the new, never a mixture, and never a moment without the folder. A failure
  // (FileMoveError, with EXDEV for a work area on another file system) changes nothing. The caller
  // holds the version folder's mirror directory lock from before the call until the object is
  // gone. Once only.
  void Publish(const FileLocation& versionFolder);
  // The commit followed the publish: the version folder stays as it is.
  void Committed() noexcept { committed_ = true; }

 private:
  FileLocation work_;
  FileLocation version_;
  bool exchanged_ = false;
  bool committed_ = false;
};

// Deletes every entry of the work area, each with the debug line "Removing leftover gather work
// folder: {path}"; a failure is logged on debug and the rest go on. Run at start, before any
// gather or unpack can begin; a missing work area is no failure.
void RemoveGatherWorkLeftovers(const FileLocation& workArea) noexcept;
