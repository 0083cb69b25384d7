#include "Shared/Portable/Vantreel/FileLists/STDFileList.h"

#include <utility>

#include "Shared/Portable/Vantreel/Text/TextCompare.h"

void STDFileList::AddEntry(Entry&& entry) {
  const UText<UTF8> kind = entry.kind;
  const bool kept = kind == UText<UTF8>(kFileEntryKind) ||
                    (!clientFilesOnly_ && (kind == UText<UTF8>(kNonClientFileEntryKind) ||
                                           kind == UText<UTF8>(kNonClientFilePathEntryKind)));
  if (kept) {
    entries_.push_back(std::move(entry));
  }
}

void STDFileList::Clear() {
  entries_.clear();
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
  for (const Entry& entry : entries_) {
    if (TextEqualsIgnoringCase(entry.fileName.Text(), name) &&
        entry.directoryPath.Text() == directoryPath) {
      return &entry;
    }
  }
  return nullptr;
}
