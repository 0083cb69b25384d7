/*
 * Supplies the parts of the registration interface that can be built on Classify and
 * CurrentRegistrationEntries, which the derived list provides. Both grouping functions classify
 * one computer at a time and sort by the kind of route, leaving out computers that have none. The
 * expiry test and the relay's own ID rest on the clock and the settings instead.
 */
#include "Relay/ClientRegister/ClientRegistrationList.h"

#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"

std::uint64_t ClientRegistrationList::OwnComputerID() const {
  if (cachedOwnComputerID_.has_value()) {
    return *cachedOwnComputerID_;
  }
  // The result of the read is not examined, so an absent value and a stored 0 both lead to the
  // narrow read.
  std::int64_t wide = 0;
  ReadConfigurationNumber64(kMachineSettings, "DididaririRaderi", "GlobalOptions", "ComputerId",
                            wide);
  if (wide != 0) {
    return static_cast<std::uint64_t>(wide);
  }
  std::int32_t narrow = 0;
  ReadConfigurationNumber(kMachineSettings, "DididaririRaderi", "GlobalOptions", "ComputerId",
                          narrow);
  // Going through unsigned 32 bits prevents sign extension: a stored -2 gives 4294967294.
  return static_cast<std::uint32_t>(narrow);
}

bool ClientRegistrationList::IsCurrent(Time registrationTime) const {
  // Part seconds are dropped, so 90,500,000 microseconds count as 90 seconds.
  const std::int64_t periodSeconds = expirationPeriod_ / kMicrosecondsPerSecond;
  return registrationTime >= CurrentTime() - periodSeconds * kMicrosecondsPerSecond;
}

NotificationRoutes ClientRegistrationList::ClassifyEach(
    const std::vector<std::uint64_t>& computerIDs) {
  NotificationRoutes routes;
  for (const std::uint64_t computerID : computerIDs) {
    const NotificationRoute route = Classify(computerID);
    if (route.kind == NotificationRoute::kRouteDirect) {
      routes.direct.push_back(route.computerID);
    } else if (route.kind != NotificationRoute::kRouteNone) {
      routes.routes.push_back(route);
    }
  }
  return routes;
}

NotificationRoutes ClientRegistrationList::RouteComputers(
    const std::set<std::uint32_t>& computerIDs) {
  return ClassifyEach(std::vector<std::uint64_t>(computerIDs.begin(), computerIDs.end()));
}

MailboxVersionRoutes ClientRegistrationList::GroupByRoute(
    const std::vector<MailboxVersionItem>& items) {
  MailboxVersionRoutes grouped;
  for (const MailboxVersionItem& item : items) {
    const NotificationRoute route = Classify(item.computerID);
    if (route.kind == NotificationRoute::kRouteDirect) {
      grouped.direct.push_back(item);
    } else if (route.kind != NotificationRoute::kRouteNone) {
      // Equal routes share one key, so the items behind one child relay gather in a single list.
      grouped.routed[route].push_back(item);
    }
  }
  return grouped;
}

bool ClientRegistrationList::IsCurrentAddress(const IPAddress& address) {
  IPAddress wanted = address;
  wanted.UnmapIPv4();
  for (const RegistrationEntry& entry : CurrentRegistrationEntries()) {
    IPAddress registered = entry.ipAddress;
    registered.UnmapIPv4();
    if (registered == wanted) {
      return true;
    }
  }
  return false;
}
