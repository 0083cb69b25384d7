/*
 * Fills the settings object from the client settings store in one pass of the constructor. Typed
 * readers take the member's present value, or a text given beside it, as the default. Numbers,
 * flags, seconds and percentages go through ReadNumber, texts and paths through
 * ConfigurationString. The static readers need no object, so other code can fetch a single setting
 * by the rules that the constructor follows. The head memory budget is the exception: it comes
 * from the machine's memory and not from a setting.
 */
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"

#include <unistd.h>

#include <algorithm>

#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationString.h"
#include "Shared/Portable/Vantreel/Settings/Errors.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"
#include "Shared/Portable/Vantreel/Text/Units.h"

namespace {

constexpr char kServerModule[] = "HTTPServer";
constexpr char kEDRModule[] = "EDR";

// A 32-bit number setting of the module, read with the current value as its default, which a bad
// value (one outside the range included) leaves.
void ReadNumber(UText<UTF8> application, UText<UTF8> module, UText<UTF8> key, std::uint32_t& value,
                NumberSettingRange range = kAnyUInt32Setting) {
  // The settings reader works on signed numbers, so the value crosses as the same 32 bits:
  // 4,294,967,295 goes in as -1 and, when nothing replaces it, comes back unchanged.
  auto number = static_cast<std::int32_t>(value);
  ReadConfigurationNumber(kClientSettings, application, module, key, number, range);
  value = static_cast<std::uint32_t>(number);
}

// The present flag goes in as 1 or 0, so a missing or bad setting hands the same flag back.
void ReadFlag(UText<UTF8> application, UText<UTF8> module, UText<UTF8> key, bool& flag) {
  std::uint32_t number = flag ? 1 : 0;
  ReadNumber(application, module, key, number);
  flag = number != 0;
}

// A duration setting in whole seconds, held in microseconds.
void ReadSeconds(UText<UTF8> application, UText<UTF8> key, std::int64_t& microseconds) {
  // The present duration becomes the default in whole seconds: 60,000,000 microseconds go in as
  // 60. A default with a part of a second would lose that part even when the setting is missing.
  auto seconds = static_cast<std::uint32_t>(microseconds / kMicrosecondsPerSecond);
  ReadNumber(application, kServerModule, key, seconds);
  // Widened before the multiplication, because 4,295 seconds in microseconds no longer fit 32
  // bits.
  microseconds = static_cast<std::int64_t>(seconds) * kMicrosecondsPerSecond;
}

// A percentage setting held as a fraction; its default is the current fraction in whole percent.
void ReadPercentage(UText<UTF8> application, UText<UTF8> key, double& fraction) {
  auto percent = static_cast<std::uint32_t>(fraction * 100);
  ReadNumber(application, kServerModule, key, percent);
  // The divisor is a double, so 25 becomes 0.25 where integer division would give 0. No upper
  // bound applies: 150 becomes 1.5.
  fraction = percent / 100.0;
}

void ReadLocation(UText<UTF8> application, UText<UTF8> module, UText<UTF8> key,
                  UText<UTF8> defaultText, FileLocation& location) {
  // The default text takes the same way through PathSettingLocation as a stored one, so both are
  // placed by one rule.
  const ConfigurationString setting(kClientSettings, application, module, key, defaultText);
  location = PathSettingLocation(setting.Value());
}

}  // namespace

// The member initialisers have run before this body starts, which is what lets a read use its
// member as both default and target. A new setting therefore needs its default in the class, not
// here.
HTTPServerConfiguration::HTTPServerConfiguration(UText<UTF8> application) {
  const UText<UTF8> server = kServerModule;
  ReadFlag(application, server, "IsEnabled", IsEnabled);
  PortNumber = ReadPortNumber(application);
  ReadNumber(application, server, "MaxConnections", MaxConnections);
  // The new text is complete before it replaces the member, so the member can serve as the default
  // during the call.
  HostName = ReadString(application, "HostName", HostName);
  BindAddressList = ReadString(application, "BindAddressList", BindAddressList);
  ReadLocation(application, server, "LogFilePath", "logfile.txt", LogFilePath);
  ReadNumber(application, server, "LogFileSizeLimit", LogFileSizeLimit);
  ReadNumber(application, server, "LogFileRotationLimit", LogFileRotationLimit);
  ReadNumber(application, server, "MaxRequestLineLength", MaxRequestLineLength);
  ReadSeconds(application, "ReadTimeOut", ReadTimeOut);
  ReadSeconds(application, "WriteTimeOut", WriteTimeOut);
  // Only the missing setting is absorbed, and the assignment has then not taken place. Any other
  // exception leaves the constructor, and no configuration comes into being.
  try {
    ServerRootPath = ReadServerRootPath(application, "");
  } catch (const MissingRegistrySetting&) {
    // Left empty: the run sequence meets the missing storage path itself, and reports it.
  }
  ReadNumber(application, server, "ThrottleKBPS", ThrottleKBPS);
  ReadFlag(application, server, "UseSSLFlag", UseSSLFlag);
  ReadFlag(application, server, "RequireTLS12", RequireTLS12);
  ReadFlag(application, server, "AllowSSLMixedMode", AllowSSLMixedMode);
  ReadLocation(application, server, "SSLCertificateFilePath", "\\certfile.pem",
               SSLCertificateFilePath);
  ReadLocation(application, server, "SSLPrivateKeyFilePath", "\\private.key",
               SSLPrivateKeyFilePath);
  ReadFlag(application, server, "DynamicThrottleEnabled", DynamicThrottleEnabled);
  ReadNumber(application, server, "DynamicThrottleMaxKBPS", DynamicThrottleMaxKBPS);
  ReadNumber(application, server, "DynamicThrottleMinKBPS", DynamicThrottleMinKBPS);
  ReadPercentage(application, "DynamicThrottlePercentage", DynamicThrottlePercentage);
  // Read as an optional and not with ReadLocation, since an empty text has to mean no request log
  // and not a location made from an empty path.
  HttpLogDirectoryPath = ReadOptionalLocation(application, "HttpLogDirectoryPath");
  ReadNumber(application, server, "HttpLogExpirationDays", HttpLogExpirationDays);
  ReadFlag(application, server, "UseKeepAlive", UseKeepAlive);

  // IsEnabled and MaxConnections exist in both modules; only the module name keeps the relay's
  // values apart from the server's.
  const UText<UTF8> edr = kEDRModule;
  ReadFlag(application, edr, "IsEnabled", EDR.IsEnabled);
  EDR.ConnectList = ReadEDRString(application, "ConnectList", EDR.ConnectList);
  ReadFlag(application, edr, "DirectConnect", EDR.DirectConnect);
  ReadFlag(application, edr, "UseProxySettings", EDR.UseProxySettings);
  ReadNumber(application, edr, "MaxConnections", EDR.MaxConnections);
  ReadNumber(application, edr, "NumThreads", EDR.NumThreads);
  ReadNumber(application, edr, "NumQueueSlots", EDR.NumQueueSlots);
  ReadNumber(application, edr, "InactivityTimeout", EDR.InactivityTimeout);
  ReadLocation(application, edr, "UsageDBPath", "Usage.db", EDR.UsageDBPath);
  EDR.AllowedClientSubnets =
      ReadEDRString(application, "AllowedClientSubnets", EDR.AllowedClientSubnets);
  ReadFlag(application, edr, "AllowNonConnect", EDR.AllowNonConnect);
}

std::uint16_t HTTPServerConfiguration::ReadPortNumber(UText<UTF8> application) {
  std::uint32_t port = kDefaultPortNumber;
  // The range is checked before the narrowing below: 70000 leaves the default 52311 in place,
  // where a bare cast to 16 bits would give port 4464.
  ReadNumber(application, kServerModule, "PortNumber", port, kListeningPortSetting);
  return static_cast<std::uint16_t>(port);
}

CopiedUString<UTF8> HTTPServerConfiguration::ReadString(UText<UTF8> application, UText<UTF8> key,
                                                        UText<UTF8> defaultText) {
  // The temporary ConfigurationString lasts until the end of this statement, so the returned text
  // is built while its source still exists.
  return CopiedUString<UTF8>(
      ConfigurationString(kClientSettings, application, kServerModule, key, defaultText).Value());
}

CopiedUString<UTF8> HTTPServerConfiguration::ReadEDRString(UText<UTF8> application, UText<UTF8> key,
                                                           UText<UTF8> defaultText) {
  return CopiedUString<UTF8>(
      ConfigurationString(kClientSettings, application, kEDRModule, key, defaultText).Value());
}

std::optional<FileLocation> HTTPServerConfiguration::ReadOptionalLocation(UText<UTF8> application,
                                                                          UText<UTF8> key) {
  // With an empty default, an absent setting and one stored as an empty text look the same here,
  // and both end as nullopt.
  const CopiedUString<UTF8> text = ReadString(application, key, "");
  if (text.IsEmpty()) {
    return std::nullopt;
  }
  return PathSettingLocation(text);
}

FileLocation HTTPServerConfiguration::ReadServerRootPath(UText<UTF8> application,
                                                         UText<UTF8> defaultText) {
  const CopiedUString<UTF8> text = ReadString(application, "ServerRootPath", defaultText);
  if (!text.IsEmpty()) {
    return PathSettingLocation(text);
  }
  // An absent setting has already come back as the default text above; this step serves one that
  // is stored but empty.
  if (!defaultText.IsEmpty()) {
    return PathSettingLocation(defaultText);
  }
  // Reached only when both texts are empty. This call can raise MissingRegistrySetting, which is
  // why the constructor wraps its read in a try block.
  return WebRootLocation();
}

std::uint64_t HTTPServerConfiguration::FittedHeadMemoryBudget() noexcept {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageBytes = ::sysconf(_SC_PAGESIZE);
  // A failed sysconf returns -1. The test has to come before the casts, which would turn that into
  // a huge unsigned number.
  if (pages <= 0 || pageBytes <= 0) {
    return kLeastHeadMemory;
  }
  // Dividing first keeps the product small and loses less than one page of the result. With
  // 4,096-byte pages, 1 GiB is 262,144 pages, so 16,384 times 4,096 gives 64 MiB. A machine with
  // 256 MiB would get 16 MiB and is raised to 32 MiB; from 4 GiB upwards the result is 256 MiB.
  const std::uint64_t sixteenth =
      static_cast<std::uint64_t>(pages) / 16 * static_cast<std::uint64_t>(pageBytes);
  return std::clamp(sixteenth, kLeastHeadMemory, kMostHeadMemory);
}
