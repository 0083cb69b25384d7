#include "Relay/GatherService/Masthead/MastheadGatherURLStandIn.h"

#include <string>

#include "Relay/GatherService/Masthead/ActionSiteMastheadPath.h"
#include "Relay/GatherService/Masthead/UnverifiedMastheadHeader.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Text/TextSearch.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"

namespace {

constexpr UText<UTF8> kGatherURLHeader = "x-plomet-site-gather-url";

}  // namespace

MastheadGatherURLStandIn::MastheadGatherURLStandIn(std::function<FileLocation()> locate)
    : locate_(std::move(locate)) {}

CopiedUString<UTF8> MastheadGatherURLStandIn::GetGatherURL() {
  CriticalSectionLock hold(lock_);
  const FileLocation masthead = locate_();
  FileItem item;
  if (!item.Find(masthead)) {
    readVersion_.reset();
    gatherURL_ = UText<UTF8>();
    return gatherURL_;
  }
  const FileVersion version{masthead, item.LastWriteTime(), item.Size()};
  if (readVersion_ != version) {
    readVersion_.reset();
    std::string value;
    StringReceiver receiver(value);
    WindowsPlatform::FileReadingPath path(masthead);
    FileReader reader(path, 0);
    ReadUnverifiedMastheadHeader(reader, kGatherURLHeader, receiver);
    gatherURL_ = TrimWhitespace(value);
    readVersion_ = version;
  }
  return gatherURL_;
}

CopiedUString<UTF8> GetGatherURLStandIn() {
  static MastheadGatherURLStandIn standIn(&ActionSiteMastheadPath);
  return standIn.GetGatherURL();
}
