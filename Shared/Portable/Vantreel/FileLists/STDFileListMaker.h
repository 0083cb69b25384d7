#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/FileLists/FileListReceiver.h"
#include "Shared/Portable/Vantreel/FileLists/STDFileList.h"

// Fills an STDFileList from the one merged list of a document (FileListMerger::Finish). At
// OnListHeaders the header-set copy, when one is bound, becomes a copy of the headers; then the
// list is cleared and takes the headers in this order: full-site URL, full-site size, relevance
// text, version, source versions, the difference URL for the caller's version, unique id, the
// action-site epoch when it parses, display name. An epoch text the time parser refuses raises its
// failure there, leaving the list cleared with the headers before the epoch. Entries are appended
// (STDFileList::AddEntry).
// Ownership: borrows the list and the copy, which must outlive the maker. Threads: one at a time.
class STDFileListMaker : public FileListReceiver {
 public:
  STDFileListMaker(STDFileList& list, std::uint32_t callerVersion,
                   FileListHeaderSet* headerSetCopy) noexcept
      : list_(&list), headerSetCopy_(headerSetCopy), callerVersion_(callerVersion) {}

  void OnListHeaders(const FileListHeaderSet& headers) override;
  void OnEntry(FileListEntry&& entry) override { list_->AddEntry(std::move(entry)); }
  void OnListEnd() override {}

 private:
  STDFileList* list_;
  FileListHeaderSet* headerSetCopy_;
  std::uint32_t callerVersion_;
};
