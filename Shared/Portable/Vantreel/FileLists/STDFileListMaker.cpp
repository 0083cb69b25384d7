/*
 * Moves the headers of a merged list into an STDFileList, which is cleared first so that no
 * earlier entries remain.
 */
#include "Shared/Portable/Vantreel/FileLists/STDFileListMaker.h"

void STDFileListMaker::OnListHeaders(const FileListHeaderSet& headers) {
  FileListHeaderSet parsed;
  // ParseActionSiteEpoch runs on this set, so without a bound copy a local one stands in for the
  // const headers.
  FileListHeaderSet& set = headerSetCopy_ != nullptr ? *headerSetCopy_ : parsed;
  set = headers;
  STDFileList& list = *list_;
  list.Clear();
  list.fullSiteURL_ = set.FullSiteURL();
  list.fullSiteSize_ = set.fullSiteSize;
  list.relevanceText_ = set.relevanceText;
  list.version_ = set.version;
  list.sourceVersions_ = set.sourceVersions;
  list.differenceURL_ = set.DifferenceURL(callerVersion_);
  list.uniqueID_ = set.uniqueID;
  if (set.ParseActionSiteEpoch()) {
    list.actionSiteEpoch_ = set.actionSiteEpoch;
    list.hasActionSiteEpoch_ = true;
  }
  list.displayName_ = set.displayName;
}
