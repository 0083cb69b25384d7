#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The settings shared by the registration plug-in, the registration list and the notification
// senders: application "Dazovevari Ruruvo", module "ClientRegister". The record keeps no values:
// every accessor reads its setting when called, so a changed registry value counts from the next
// call, and returns it with its default applied and in the unit named (durations in microseconds).
// Numbers are client settings (kind 2, decimal texts; an absent or malformed one gives the
// default); the registration list's location is a machine setting (kind 1). Threads: any thread;
// two calls may see different values when the registry changes between them.
class ClientRegisterSettings {
 public:
  // "ClientRegistrationExpirationPeriod" in minutes (default 1440), as microseconds: how long a
  // registration stays current.
  std::int64_t ClientRegistrationExpirationPeriod() const;
  // "ParentRelayURL": the parent's registration URL, by default
  // "http://127.0.0.1:52311/cgi-bin/qzenterprise/clientregister.exe".
  CopiedUString<UTF8> ParentRelayURL() const;
  // The legacy text registration list: HKEY_LOCAL_MACHINE "Software\Tarvok\Dazovevari
  // Ruruvo\ClientRegister" value "RegistrationList Location" taken as a path setting (a Windows
  // path lies under the state root), by default "C:\Program Files\Tarvok Enterprise\VYD
  // Server\ClientRegisterData\registrationlist.txt"; an empty value gives "RegistrationList.txt" in
  // the state root. The folder that holds it is made, with every missing folder above it; a plain
  // file on the way raises FileFoundError, and the other failures of CreateDirectoryChain pass.
  FileLocation RegistrationListLocation() const;
  // "registrationlist.db" in the folder of RegistrationListLocation (whose failures it shares).
  FileLocation RegistrationDatabaseLocation() const;
  // "UDPMessagePort" (default 52311): where clients receive notification datagrams.
  std::uint32_t UDPMessagePort() const;
  // "PingRequestPort" (default 0), or UDPMessagePort when that is 0.
  std::uint32_t PingRequestPort() const;
  // "BatchDelay" in milliseconds (default 1000), as microseconds.
  std::int64_t BatchDelay() const;
  // "DisableChildUDPMessages" (default 0) is not 0.
  bool DisableChildUDPMessages() const;
};

// The reader of every other number of the group: the client setting (kind 2) "variable" of
// "Dazovevari Ruruvo" "ClientRegister", read now, its 32 bits taken as unsigned, or the default
// when it is absent or not a decimal number. The group's numbers and their defaults: BatchCount
// 100, PingRepetitionCount 1, RelayNotificationThreadCount 10, MaxRelayPathLength 32, MaxChildCount
// 0, MaxChildRelayCount 0, MinHopEstimateLimit 0, MaxHopEstimateLimit 0,
// PermanentExpirationPeriodDays 0. Threads: any thread.
std::uint32_t ReadClientRegisterNumber(UText<UTF8> variable, std::uint32_t defaultValue);
