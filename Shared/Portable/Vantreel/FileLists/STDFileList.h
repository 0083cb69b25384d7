#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Shared/Portable/Vantreel/FileLists/FileListEntry.h"
#include "Shared/Portable/Vantreel/FileLists/FileListEntryReceiver.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Time/DateTime.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"

// A parsed file list: the version of a site with its list headers and its entries, sorted by file
// name. ReadFileList and ReadSignedFileList fill it (through STDFileListMaker) only once a whole
// document was read and accepted, so a failed read leaves it as it was.
// Ownership: owns its entries. Threads: belongs to the thread that reads or walks it.
class STDFileList : public FileListEntryReceiver {
 public:
  using Entry = FileListEntry;

  // Walks the entries in order.
  class Iterator {
   public:
    explicit Iterator(const STDFileList& list) noexcept : list_(&list) {}
    bool IsValid() const noexcept { return index_ < list_->entries_.size(); }
    const Entry& Current() const noexcept { return list_->entries_[index_]; }
    void Next() noexcept { ++index_; }

   private:
    const STDFileList* list_;
    std::size_t index_ = 0;
  };

  // A list that keeps only "FILE" entries when "clientFilesOnly" (every list of the relay), and
  // also "NONCLIENTFILE" and "NONCLIENTFILEPATH" entries otherwise.
  explicit STDFileList(bool clientFilesOnly) noexcept : clientFilesOnly_(clientFilesOnly) {}

  // Appends the entry when its kind (compared byte for byte) is one the list keeps; drops it
  // otherwise.
  void AddEntry(Entry&& entry);
  void OnEntry(Entry&& entry) override { AddEntry(std::move(entry)); }
  // No entries; every header back to its absent value except the unique id, which stays.
  void Clear();
  // The first entry whose file name equals "name" ignoring ASCII case and whose directory path
  // equals "directoryPath" byte for byte; null when there is none. The pointer is valid until the
  // list changes. A binary search while the entries were added in name order (as the readers add
  // them), a walk through all of them otherwise.
  const Entry* FindEntry(UText<UTF8> name, UText<UTF8> directoryPath = UText<UTF8>()) const;

  const std::vector<Entry>& Entries() const noexcept { return entries_; }
  bool ClientFilesOnly() const noexcept { return clientFilesOnly_; }
  std::uint32_t Version() const noexcept { return version_; }
  const ManyVersion& SourceVersions() const noexcept { return sourceVersions_; }
  UText<UTF8> FullSiteURL() const noexcept { return fullSiteURL_; }
  // The URL of the difference from the reader's version to this one; empty when there is none.
  UText<UTF8> DifferenceURL() const noexcept { return differenceURL_; }
  std::uint64_t FullSiteSize() const noexcept { return fullSiteSize_; }
  UText<UTF8> RelevanceText() const noexcept { return relevanceText_; }
  std::uint32_t UniqueID() const noexcept { return uniqueID_; }
  bool HasActionSiteEpoch() const noexcept { return hasActionSiteEpoch_; }
  const DateTime& ActionSiteEpoch() const noexcept { return actionSiteEpoch_; }
  UText<UTF8> DisplayName() const noexcept { return displayName_; }

 private:
  friend class STDFileListMaker;

  std::vector<Entry> entries_;
  bool sortedByName_ = true;  // each entry's name is not before the one added before it
  std::uint32_t version_ = 0;
  ManyVersion sourceVersions_;
  AutoUString<UTF8> fullSiteURL_;
  AutoUString<UTF8> differenceURL_;
  std::uint64_t fullSiteSize_ = 0;
  AutoUString<UTF8> relevanceText_;
  std::uint32_t uniqueID_ = 0;
  DateTime actionSiteEpoch_;
  bool hasActionSiteEpoch_ = false;
  AutoUString<UTF8> displayName_;
  bool clientFilesOnly_;
};
