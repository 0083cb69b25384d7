/*
 * Serves single masthead headers from a kept copy, keyed by the file's location, write time and
 * size. Value locates the file under the lock and reads it again only when that key differs from
 * the one of the last completed read. The free functions each hold one static reader for their
 * header and return its text or the number in it.
 */
#include "Relay/GatherService/Masthead/MastheadHeaderStandIn.h"

#include <string>

#include "Relay/GatherService/Masthead/ActionSiteMastheadPath.h"
#include "Relay/GatherService/Masthead/UnverifiedMastheadHeader.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Text/TextSearch.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

MastheadHeaderStandIn::MastheadHeaderStandIn(std::function<FileLocation()> locate,
                                             UText<UTF8> name)
    : locate_(std::move(locate)), name_(name) {}

CopiedUString<UTF8> MastheadHeaderStandIn::Value() {
  CriticalSectionLock hold(lock_);
  const FileLocation masthead = locate_();
  FileItem item;
  if (!item.Find(masthead)) {
    // Forgetting the version makes a file that returns with the same time and size be read afresh,
    // instead of matching the old key and giving the emptied value.
    readVersion_.reset();
    value_ = UText<UTF8>();
    return value_;
  }
  // Taken before the read, so a file whose time or size changes during the read no longer matches
  // at the next call.
  const FileVersion version{masthead, item.LastWriteTime(), item.Size()};
  if (readVersion_ != version) {
    // Cleared before the read and set only after it succeeds. If the read throws, the old text
    // stays in value_ but has no version, so the next call cannot return it as current.
    readVersion_.reset();
    std::string value;
    StringReceiver receiver(value);
    WindowsPlatform::FileReadingPath path(masthead);
    FileReader reader(path, 0);
    ReadUnverifiedMastheadHeader(reader, name_, receiver);
    value_ = TrimWhitespace(value);
    readVersion_ = version;
  }
  return value_;
}

std::uint32_t SiteSerialNumberStandIn() {
  static MastheadHeaderStandIn standIn(&ActionSiteMastheadPath, "x-plomet-site-serial-number");
  UInt32 number = 0;
  // The status decides, so whatever a failed parse left in the number is not returned.
  return TryParseUInt32(standIn.Value(), number) == NumeralStatus::kValid ? number : 0;
}

CopiedUString<UTF8> MinimumSupportedRelayLevelStandIn() {
  static MastheadHeaderStandIn standIn(&ActionSiteMastheadPath,
                                       "x-vyd-minimum-supported-relay-level");
  return standIn.Value();
}
