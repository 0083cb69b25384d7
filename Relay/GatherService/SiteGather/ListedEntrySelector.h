#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>

#include "Shared/Portable/Vantreel/FileLists/STDFileList.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Formats/ExtractArchive.h"

// Chooses the entries of a parent's archive that a version can use, from its signed list, so that
// nothing else of the archive ever becomes a file: every other entry, directories included, is
// read past. An archive may hold as many entries as the chosen files and the folders they lie in
// (a parent's archive may name those folders); one more refuses it (TooManyArchiveEntries).
// - kFullSite: the files of a full site, each where SiteFolderLocator puts it in the extraction's
//   target (an entry without a file name or of a reserved name chooses none), each up to its
//   listed size: no byte past it is ever checked or placed (CopyListedFiles).
// - kDifferences: the files of a many-version difference archive, named by the entries'
//   directory path and file name: each whole file, and beside it its difference, "__dif_" and the
//   name, both whole: their hashes judge them (ApplyManyVersionDiffs).
// Each extraction (StartExtraction) starts the record over: a transfer tried again unpacks anew.
// Ownership: the list is borrowed and must outlive the selector. Threads: the extracting thread;
// HeldOnlyChosenFiles once the extraction ended (its thread joined).
class ListedEntrySelector : public ArchiveEntrySelector {
 public:
  enum class Kind { kFullSite, kDifferences };

  ListedEntrySelector(const STDFileList& list, Kind kind);
  ListedEntrySelector(const ListedEntrySelector&) = delete;
  ListedEntrySelector& operator=(const ListedEntrySelector&) = delete;

  std::uint64_t StartExtraction(const FileLocation& target) override;
  std::uint64_t BytesToMake(const FileLocation& location, bool directory,
                            std::uint64_t size) override;

  // True when the last extraction's archive held nothing but chosen files, each once and of no
  // more than its chosen size: nothing was read past, cut or made twice, and no directory entry
  // came. Whether every chosen file came, with the right bytes, is the copy's to tell.
  bool HeldOnlyChosenFiles() const noexcept { return onlyChosen_; }

 private:
  // Chooses the location inside the target with the most bytes its file takes.
  void Choose(const FileLocation& location, std::uint64_t bytes);

  const STDFileList& list_;
  Kind kind_;
  FileLocation target_;
  // The chosen locations' texts, with the most bytes of each.
  std::unordered_map<std::string, std::uint64_t> chosen_;
  std::set<std::string> made_;
  bool onlyChosen_ = true;
};
