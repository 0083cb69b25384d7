#include "Shared/Portable/Vantreel/Settings/ParentComputerIDRecord.h"

#include <mutex>

#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

constexpr UText<UTF8> kApplication = "VYDRelay";
constexpr UText<UTF8> kModule = "HTTPRequester";
constexpr UText<UTF8> kIDVariable = "ParentComputerID";
constexpr UText<UTF8> kURLVariable = "ParentComputerIDURL";

// The registry has no read-and-write of its own: this lock makes each operation on the pair one
// step for the process.
std::mutex recordLock;

CopiedUString<UTF8> ReadSetting(UText<UTF8> variable) {
  CopiedUString<UTF8> text;
  ReadConfigurationString(kClientSettings, kApplication, kModule, variable, text);
  return text;
}

// Called with the lock held.
std::optional<std::uint64_t> RecordedFor(UText<UTF8> url) {
  const CopiedUString<UTF8> recordedURL = ReadSetting(kURLVariable);
  if (url.IsEmpty() || recordedURL.Text() != url) {
    return std::nullopt;
  }
  UInt64 computerID = 0;
  if (ParseDecimal(ReadSetting(kIDVariable).Text(), computerID) != NumeralStatus::kValid) {
    return std::nullopt;
  }
  return computerID;
}

}  // namespace

std::optional<std::uint64_t> RecordedParentComputerID(UText<UTF8> url) {
  const std::lock_guard<std::mutex> hold(recordLock);
  return RecordedFor(url);
}

ParentComputerIDLookup RecordParentComputerIDOnFirstUse(UText<UTF8> url, std::uint64_t offered,
                                                        bool (*isCurrentParent)(UText<UTF8> url)) {
  const std::lock_guard<std::mutex> hold(recordLock);
  if (std::optional<std::uint64_t> recorded = RecordedFor(url)) {
    return {recorded, false};
  }
  if (url.IsEmpty() || !isCurrentParent(url) ||
      !WriteConfigurationString(kClientSettings, kApplication, kModule, kIDVariable,
                                FormatDecimal(offered).Text()) ||
      !WriteConfigurationString(kClientSettings, kApplication, kModule, kURLVariable, url)) {
    return {};
  }
  return {offered, true};
}

bool ForgetOtherParentComputerID(UText<UTF8> keptURL) {
  const std::lock_guard<std::mutex> hold(recordLock);
  if (!keptURL.IsEmpty() && ReadSetting(kURLVariable).Text() == keptURL) {
    return true;
  }
  return WriteConfigurationString(kClientSettings, kApplication, kModule, kURLVariable, "") &&
         WriteConfigurationString(kClientSettings, kApplication, kModule, kIDVariable, "");
}
