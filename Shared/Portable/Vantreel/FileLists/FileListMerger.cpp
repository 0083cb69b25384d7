/*
 * Merges lists through two vectors: previous_ holds the result so far and current_ the list being
 * read. OnListHeaders moves one into the other and settles which side is newer, OnEntry weighs
 * each entry against previous_, and OnListEnd sorts the new list and adds the survivors. The calls
 * must come in that order, since the lookups in previous_ rely on the sorting done when the list
 * before it ended.
 */
#include "Shared/Portable/Vantreel/FileLists/FileListMerger.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "Shared/Portable/Vantreel/Text/TextCompare.h"

namespace {

bool NameLess(const FileListEntry& a, const FileListEntry& b) noexcept {
  return CompareTextIgnoringCase(a.fileName.Text(), b.fileName.Text()) < 0;
}

// The first entry of a list sorted by NameLess with the entry's name, or null.
const FileListEntry* FindByName(const std::vector<FileListEntry>& sorted,
                                const FileListEntry& entry) {
  const auto found = std::lower_bound(sorted.begin(), sorted.end(), entry, NameLess);
  // The entry found may have a later name, as lower_bound only promises one that is not less.
  if (found == sorted.end() || NameLess(entry, *found)) {
    return nullptr;
  }
  return &*found;
}

}  // namespace

void FileListMerger::Reset() {
  previousVersions_ = ManyVersion();
  currentVersions_ = ManyVersion();
  newer_ = false;
  merged_.Clear();
  previous_.clear();
  current_.clear();
}

void FileListMerger::OnListHeaders(const FileListHeaderSet& headers) {
  previous_ = std::move(current_);
  current_.clear();
  // Taken before the maximum below, so it stands for the earlier lists alone.
  previousVersions_ = merged_.sourceVersions;
  currentVersions_ = headers.sourceVersions;
  newer_ = ManyVersionLessOrEqual(previousVersions_, currentVersions_);
  if (merged_.sourceVersions.IsZero()) {
    merged_ = headers;
    return;
  }
  merged_.sourceVersions = ManyVersionMax(merged_.sourceVersions, headers.sourceVersions);
  if (newer_) {
    merged_.version = headers.version;
  }
}

void FileListMerger::OnEntry(FileListEntry&& entry) {
  if (!ManyVersionCovers(currentVersions_, entry.modificationVersions) ||
      !ManyVersionCovers(entry.modificationVersions, entry.creationVersions)) {
    return;
  }
  const FileListEntry* earlier = FindByName(previous_, entry);
  if (earlier == nullptr) {
    // A name missing from earlier lists that are newer than its modification counts as removed by
    // them and is not brought back.
    if (!ManyVersionIsNewer(previousVersions_, entry.modificationVersions)) {
      current_.push_back(std::move(entry));
    }
    return;
  }
  const bool earlierListsCoverIt = ManyVersionCovers(previousVersions_, entry.modificationVersions);
  const bool thisListCoversEarlier =
      ManyVersionCovers(currentVersions_, earlier->modificationVersions);
  // When just one of the two coverings holds, it decides whatever newer_ says: the side that
  // covers the other's entry wins. When both or neither hold, newer_ breaks the tie, in favour of
  // this list's entry if true and the earlier one if false.
  const bool keepEarlier = newer_ ? earlierListsCoverIt && !thisListCoversEarlier
                                  : !thisListCoversEarlier || earlierListsCoverIt;
  if (keepEarlier) {
    // Copied, not moved: OnListEnd walks previous_ again and needs the name intact.
    current_.push_back(*earlier);
  } else {
    current_.push_back(std::move(entry));
  }
}

void FileListMerger::OnListEnd() {
  // Has to come before the FindByName calls below, which search current_ by halves.
  std::stable_sort(current_.begin(), current_.end(), NameLess);
  std::vector<FileListEntry> survivors;
  for (const FileListEntry& earlier : previous_) {
    if (FindByName(current_, earlier) == nullptr &&
        !ManyVersionIsNewer(currentVersions_, earlier.modificationVersions)) {
      survivors.push_back(earlier);
    }
  }
  if (survivors.empty()) {
    return;
  }
  std::stable_sort(survivors.begin(), survivors.end(), NameLess);
  std::vector<FileListEntry> merged;
  merged.reserve(current_.size() + survivors.size());
  std::merge(std::make_move_iterator(current_.begin()), std::make_move_iterator(current_.end()),
             std::make_move_iterator(survivors.begin()), std::make_move_iterator(survivors.end()),
             std::back_inserter(merged), NameLess);
  current_ = std::move(merged);
}

void FileListMerger::Finish(FileListReceiver& target) {
  target.OnListHeaders(merged_);
  for (FileListEntry& entry : current_) {
    target.OnEntry(std::move(entry));
  }
  current_.clear();
  target.OnListEnd();
}
