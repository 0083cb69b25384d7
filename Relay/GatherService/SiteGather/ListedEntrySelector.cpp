/*
 * Turns a signed file list into a table of permitted locations and byte limits, then judges each
 * archive entry against it. StartExtraction must run first, as it fills the table and returns the
 * entry allowance; BytesToMake then answers for one entry at a time and records every departure.
 */
#include "Relay/GatherService/SiteGather/ListedEntrySelector.h"

#include <algorithm>

#include "Relay/GatherService/SiteGather/SiteFileList.h"
#include "Shared/Portable/Vantreel/Files/PathComponents.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"

namespace {

// The most bytes of a file that is taken whole.
constexpr std::uint64_t kWhole = UINT64_MAX;

}  // namespace

ListedEntrySelector::ListedEntrySelector(const STDFileList& list, Kind kind)
    : list_(list), kind_(kind) {}

void ListedEntrySelector::Choose(const FileLocation& location, std::uint64_t bytes) {
  // A location equal to the target names no file inside it, so it is not chosen.
  if (location == target_) {
    return;
  }
  std::uint64_t& most = chosen_[location.Text().StdString()];
  // Two list entries for one location share the larger limit.
  most = std::max(most, bytes);
}

std::uint64_t ListedEntrySelector::StartExtraction(const FileLocation& target) {
  target_ = target;
  chosen_.clear();
  made_.clear();
  onlyChosen_ = true;
  const SiteFileLocator inTarget = SiteFolderLocator(target);
  for (const FileListEntry& entry : list_.Entries()) {
    if (kind_ == Kind::kFullSite) {
      Choose(inTarget(entry), entry.size);
      continue;
    }
    const CopiedUString<UTF8> name =
        ConcatenateText(entry.directoryPath.Text(), entry.fileName.Text());
    Choose(AppendRelativePath(target, name.Text()), kWhole);
    Choose(AppendRelativePath(target, ConcatenateText("__dif_", name.Text()).Text()), kWhole);
  }
  // The folders between the target and the chosen files, each counted once.
  std::set<std::string> folders;
  const std::string top = target.Text().StdString();
  for (const auto& [location, bytes] : chosen_) {
    // Climbs from each file to the target: for target "/a/b", the file "/a/b/c/d" adds "/a/b/c"
    // and stops at the slash after "b". The set keeps shared folders from counting twice.
    for (std::size_t slash = location.rfind('/'); slash > top.size() && slash != std::string::npos;
         slash = location.rfind('/', slash - 1)) {
      folders.insert(location.substr(0, slash));
    }
  }
  return chosen_.size() + folders.size();
}

std::uint64_t ListedEntrySelector::BytesToMake(const FileLocation& location, bool directory,
                                               std::uint64_t size) {
  const auto chosen = directory ? chosen_.end() : chosen_.find(location.Text().StdString());
  if (chosen == chosen_.end()) {
    onlyChosen_ = false;
    return kReadPast;
  }
  // A repeated or oversized entry is still made, cut to its limit; it only clears the flag.
  if (size > chosen->second || !made_.insert(chosen->first).second) {
    onlyChosen_ = false;
  }
  return std::min(size, chosen->second);
}
