/*
 * Derives answers from header values already read: a URL that may have been cut is withheld, and
 * the epoch text is parsed only on request.
 */
#include "Shared/Portable/Vantreel/FileLists/FileListHeaderSet.h"

#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Time/ParseTime.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

void FileListHeaderSet::Clear() { *this = FileListHeaderSet(); }

UText<UTF8> FileListHeaderSet::FullSiteURL() const noexcept {
  return fullSiteURLText.IsFull() ? UText<UTF8>() : fullSiteURLText.Text();
}

UText<UTF8> FileListHeaderSet::DifferenceBaseURL() const noexcept {
  return differenceBaseURLText.IsFull() ? UText<UTF8>() : differenceBaseURLText.Text();
}

CopiedUString<UTF8> FileListHeaderSet::DifferenceURL(std::uint32_t callerVersion) const {
  const UText<UTF8> base = DifferenceBaseURL();
  const UText<UTF8> list = DifferenceList();
  if (base.IsEmpty() || callerVersion == 0 || version == 0 || callerVersion >= version) {
    return CopiedUString<UTF8>();
  }
  // At least 1 here, as the caller's version is older. With version 10 and a caller at 7 the
  // distance is 3, so index 2 must be '1'.
  const std::uint32_t distance = version - callerVersion;
  if (list.Length() < distance || list.begin()[distance - 1] != '1') {
    return CopiedUString<UTF8>();
  }
  return ConcatenateText(base, FormatDecimal<UInt32>(callerVersion).Text());
}

bool FileListHeaderSet::ParseActionSiteEpoch() {
  if (actionSiteEpochParsed) {
    return true;
  }
  if (actionSiteEpochText.Text().IsEmpty()) {
    return false;
  }
  actionSiteEpoch = ParseTime(actionSiteEpochText);
  // Set only once ParseTime has returned, so a text that raises is parsed again on the next call.
  actionSiteEpochParsed = true;
  return true;
}
