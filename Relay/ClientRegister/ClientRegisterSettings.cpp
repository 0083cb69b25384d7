/*
 * Turns the named settings of one application and module into typed values, converting units on
 * the way. Numbers pass through ReadClientRegisterNumber, while the list's location is read as
 * text and the database's location is derived from it. Asking for either location also creates the
 * folder, so these two accessors touch the disk.
 */
#include "Relay/ClientRegister/ClientRegisterSettings.h"

#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/MachineStateRoot.h"
#include "Shared/Portable/Vantreel/HTTP/ParentRelayConfiguration.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationNumber.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationString.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

namespace {

constexpr UText<UTF8> kApplication = "Dazovevari Ruruvo";
constexpr UText<UTF8> kModule = "ClientRegister";
constexpr UText<UTF8> kDefaultRegistrationList =
    "C:\\Program Files\\Tarvok Enterprise\\VYD Server\\ClientRegisterData\\registrationlist.txt";

}  // namespace

std::uint32_t ReadClientRegisterNumber(UText<UTF8> variable, std::uint32_t defaultValue) {
  // The setting is signed 32-bit, so the default is cast in and the result cast back: a stored -1
  // comes out as 4294967295.
  const ConfigurationNumber setting(kClientSettings, kApplication, kModule, variable,
                                    static_cast<std::int32_t>(defaultValue));
  return static_cast<std::uint32_t>(setting.Value());
}

std::int64_t ClientRegisterSettings::ClientRegistrationExpirationPeriod() const {
  // Widened before multiplying, since the default of 1440 minutes is already 86,400,000,000
  // microseconds, too large for 32 bits.
  return static_cast<std::int64_t>(
             ReadClientRegisterNumber("ClientRegistrationExpirationPeriod", 1440)) *
         60 * kMicrosecondsPerSecond;
}

CopiedUString<UTF8> ClientRegisterSettings::ParentRelayURL() const {
  return kRegistrationParentSetting.Read();
}

FileLocation ClientRegisterSettings::RegistrationListLocation() const {
  const ConfigurationString setting(kMachineSettings, kApplication, kModule,
                                    "RegistrationList Location", kDefaultRegistrationList);
  // An empty setting used to mean the process's current folder, which is "/" under systemd: the
  // state root stands in for it.
  const FileLocation location = setting.Value().IsEmpty()
                                    ? FileLocation(MachineStateRoot(), "RegistrationList.txt")
                                    : PathSettingLocation(setting.Value());
  CreateDirectoryChain(location.Parent());
  return location;
}

FileLocation ClientRegisterSettings::RegistrationDatabaseLocation() const {
  // Moving the list through its setting moves the database with it.
  return FileLocation(RegistrationListLocation().Parent(), "registrationlist.db");
}

std::uint32_t ClientRegisterSettings::UDPMessagePort() const {
  return ReadClientRegisterNumber("UDPMessagePort", 52311);
}

std::uint32_t ClientRegisterSettings::PingRequestPort() const {
  // With both port settings absent this gives 52311.
  const std::uint32_t port = ReadClientRegisterNumber("PingRequestPort", 0);
  return port != 0 ? port : UDPMessagePort();
}

std::int64_t ClientRegisterSettings::BatchDelay() const {
  // The default of 1000 becomes 1,000,000; a 32-bit product would wrap from 4,294,968 milliseconds
  // up.
  return static_cast<std::int64_t>(ReadClientRegisterNumber("BatchDelay", 1000)) * 1000;
}

bool ClientRegisterSettings::DisableChildUDPMessages() const {
  return ReadClientRegisterNumber("DisableChildUDPMessages", 0) != 0;
}
