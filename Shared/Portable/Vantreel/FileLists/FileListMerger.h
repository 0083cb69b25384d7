#pragma once
#include <vector>

#include "Shared/Portable/Vantreel/FileLists/FileListEntry.h"
#include "Shared/Portable/Vantreel/FileLists/FileListHeaderSet.h"
#include "Shared/Portable/Vantreel/FileLists/FileListReceiver.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"

// Folds the lists of one document into one list, list by list in document order, by their source
// versions (the many-versions of the content each list describes):
// - Headers: the first list's headers are taken whole (while the merged source versions are all
//   0); a later list adds its source versions component by component (ManyVersionMax) and, when
//   they do not come before the merged ones (ManyVersionLessOrEqual), its version.
// - Entries of a list: an entry whose modification versions the list's source versions do not
//   cover, or whose modification versions do not cover its creation versions, is dropped. An entry
//   whose name (ignoring ASCII case) the previous lists had is kept or replaced by that earlier
//   entry according to which of the two lists' source versions cover which modification versions;
//   a new name is kept unless the previous lists' source versions are newer than it. An earlier
//   entry the list does not name survives unless the list's source versions are newer than it.
// - The entries come out sorted by name ignoring ASCII case, stably.
// Finish delivers the result; Reset prepares the merger for the next document.
// Ownership: owns the entries it holds. Threads: one at a time.
class FileListMerger : public FileListReceiver {
 public:
  void Reset();

  void OnListHeaders(const FileListHeaderSet& headers) override;
  void OnEntry(FileListEntry&& entry) override;
  void OnListEnd() override;

  // The merged list to the target: OnListHeaders, each entry in order, OnListEnd. The merger's
  // entries are handed over; Reset before it is used again.
  void Finish(FileListReceiver& target);

 private:
  ManyVersion previousVersions_;
  ManyVersion currentVersions_;
  bool newer_ = false;
  FileListHeaderSet merged_;
  std::vector<FileListEntry> previous_;
  std::vector<FileListEntry> current_;
};
