/*
 * Stores the entries of a file list and finds them by name and directory. Adding an entry drops
 * unwanted kinds and notes whether names still arrive in order; that flag decides whether a lookup
 * may bisect or must walk from the start.
 */
#include "Shared/Portable/Vantreel/FileLists/STDFileList.h"

#include <algorithm>
#include <utility>

#include "Shared/Portable/Vantreel/Text/TextCompare.h"

void STDFileList::AddEntry(Entry&& entry) {
  const UText<UTF8> kind = entry.kind;
  const bool kept = kind == UText<UTF8>(kFileEntryKind) ||
                    (!clientFilesOnly_ && (kind == UText<UTF8>(kNonClientFileEntryKind) ||
                                           kind == UText<UTF8>(kNonClientFilePathEntryKind)));
  if (!kept) {
    return;
  }
  // Comparing with the last entry is enough, because a vector whose neighbours are all in order is
  // sorted. Equal names keep the flag.
  if (!entries_.empty() &&
      CompareTextIgnoringCase(entry.fileName.Text(), entries_.back().fileName.Text()) < 0) {
    sortedByName_ = false;
  }
  entries_.push_back(std::move(entry));
}

void STDFileList::Clear() {
  entries_.clear();
  sortedByName_ = true;
  version_ = 0;
  sourceVersions_ = ManyVersion();
  fullSiteURL_ = AutoUString<UTF8>();
  differenceURL_ = AutoUString<UTF8>();
  fullSiteSize_ = 0;
  relevanceText_ = AutoUString<UTF8>();
  actionSiteEpoch_ = DateTime();
  hasActionSiteEpoch_ = false;
  displayName_ = AutoUString<UTF8>();
}

const STDFileList::Entry* STDFileList::FindEntry(UText<UTF8> name,
                                                 UText<UTF8> directoryPath) const {
  auto first = entries_.begin();
  if (sortedByName_) {
    first = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const Entry& entry, UText<UTF8> wanted) {
                               return CompareTextIgnoringCase(entry.fileName.Text(), wanted) < 0;
                             });
  }
  for (auto it = first; it != entries_.end(); ++it) {
    const bool sameName = CompareTextIgnoringCase(it->fileName.Text(), name) == 0;
    if (sameName && it->directoryPath.Text() == directoryPath) {
      return &*it;
    }
    // In a sorted list equal names are adjacent, so the first different name ends the search.
    if (sortedByName_ && !sameName) {
      break;
    }
  }
  return nullptr;
}
