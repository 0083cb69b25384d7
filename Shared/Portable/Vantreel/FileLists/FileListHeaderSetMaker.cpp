/*
 * Routes each header value into its field of the target set by pointing a parsing stage at that
 * field. The integer, filler and text stages each serve several names, so one value must be
 * written to its end before Header is called for the next.
 */
#include "Shared/Portable/Vantreel/FileLists/FileListHeaderSetMaker.h"

#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"

FileListHeaderSetMaker::FileListHeaderSetMaker(FileListHeaderSet& target) : target_(&target) {}

DataReceiver& FileListHeaderSetMaker::Header(UText<UTF8> name) {
  FileListHeaderSet& set = *target_;
  if (name == UText<UTF8>("version")) {
    integer_.SetOutput(&set.version);
    return integer_;
  }
  if (name == UText<UTF8>("fullsiteurl")) {
    filler_.Attach(set.fullSiteURLText, copy_);
    return filler_;
  }
  if (name == UText<UTF8>("fullsiteurlsize")) {
    number64_.SetTarget(set.fullSiteSize);
    return number64_;
  }
  if (name == UText<UTF8>("sitediffbaseurl")) {
    filler_.Attach(set.differenceBaseURLText, copy_);
    return filler_;
  }
  if (name == UText<UTF8>("sitedifflist")) {
    filler_.Attach(set.differenceListText, copy_);
    return filler_;
  }
  if (name == UText<UTF8>("unique-id")) {
    integer_.SetOutput(&set.uniqueID);
    return integer_;
  }
  if (name == UText<UTF8>("source-versions")) {
    return versions_.SetOutput(set.sourceVersions);
  }
  if (name == UText<UTF8>("actionsiteepoch")) {
    return HeaderText(set.actionSiteEpochText);
  }
  if (name == UText<UTF8>("x-relevant-when")) {
    return HeaderText(set.relevanceText);
  }
  if (name == UText<UTF8>("sitedisplayname")) {
    return HeaderText(set.displayName);
  }
  // The caller writes the value whatever the name, so an unknown name still needs a receiver.
  return IgnoreDataReceiver::Instance();
}

DataReceiver& FileListHeaderSetMaker::HeaderText(AutoUString<UTF8>& field) {
  // Binding alone changes nothing: the field keeps its former text until TextField::End stores the
  // new one.
  text_.field_ = &field;
  return transcoder_.Attach(text_);
}
