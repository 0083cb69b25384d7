#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "Relay/ClientRegister/MailboxVersionItem.h"
#include "Relay/ClientRegister/NotificationRoute.h"
#include "Relay/ClientRegister/RegistrationEntry.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"
#include "Shared/Portable/Vantreel/Values/IPSubnet.h"
#include "Shared/Portable/Vantreel/Values/Version.h"

class ReplicationServerList;
struct RegistrationRequest;

// Mailbox items grouped by how each computer is reached: per route of a child relay or the proxy
// agent, in route order, and the items of the computers that are sent to directly. Items keep their
// order within each list.
struct MailboxVersionRoutes {
  std::map<NotificationRoute, std::vector<MailboxVersionItem>> routed;
  std::vector<MailboxVersionItem> direct;
};

// Which computers are registered below this relay, how each is reached and what is known of it: the
// interface that authorization, registration, notification, mailbox and health code ask. The
// relay's implementation is RelayRegistrationList; tests give their own. A registration is current
// when its time is not earlier than the cutoff: the current time (whole seconds, Time/Clocks.h
// CurrentTime) minus the expiration period in whole seconds, computed afresh for every entry
// tested. Operations marked "current" ignore other entries; the rest see every entry. A ComputerID
// without an entry is no failure: predicates answer false, lookups leave their output untouched,
// Classify answers kind 0. Threads: every operation may be called from any thread.
class ClientRegistrationList {
 public:
  virtual ~ClientRegistrationList() = default;
  ClientRegistrationList(const ClientRegistrationList&) = delete;
  ClientRegistrationList& operator=(const ClientRegistrationList&) = delete;

  // Operations the relay does not support: they raise RequirementFailure (the relay's list) or
  // answer as documented there; nothing in the relay calls them.
  virtual std::uint32_t GetServerID() = 0;
  // Takes the registration of a request as the registration plug-in completed it, from the client's
  // address, at the current time; answers the request's ComputerID. A computer new to the list may
  // be refused by the implementation's bounds (RelayRegistrationList::Register), a known one not.
  virtual std::uint64_t Register(const RegistrationRequest& request, const IPAddress& address) = 0;
  // Forgets the computer, in memory and in storage.
  virtual void Remove(std::uint64_t computerID) = 0;
  virtual std::uint32_t CountChildren(std::uint64_t parentID) = 0;
  virtual std::uint32_t CountChildRelays(std::uint64_t parentID) = 0;
  // The computer has an entry, current or not.
  virtual bool Contains(std::uint64_t computerID) = 0;
  // The entry's relay flag.
  virtual bool IsRelay(std::uint64_t computerID) = 0;
  // The entry's ParentID is the parent.
  virtual bool IsChildOf(std::uint64_t computerID, std::uint64_t parentID) = 0;
  // The computer has a current entry.
  virtual bool IsRegisteredComputer(std::uint64_t computerID) = 0;
  // The IDs of every current entry, ascending.
  virtual std::vector<std::uint64_t> CurrentRegistrations() = 0;
  // The given IDs that have a current entry.
  virtual std::set<std::uint64_t> FilterCurrentRegistrations(
      const std::vector<std::uint64_t>& computerIDs) = 0;
  // The given IDs, in their order and duplicates kept, that have no entry at all.
  virtual std::vector<std::uint64_t> FilterUnregisteredComputers(
      const std::vector<std::uint64_t>& computerIDs) = 0;
  // How a notification reaches the computer: the relay's own ComputerID is kind 1; a computer is
  // reached through its ancestor that hangs directly below this relay (or the topmost known one,
  // whose ParentID is 0), found by walking ParentIDs whatever their expiry: a relay ancestor is
  // kind 2 with its ID, a proxy device kind 3, the computer itself kind 1, any other ancestor kind
  // 2 with its ID. A walk that meets an unknown ID or a cycle is kind 0.
  virtual NotificationRoute Classify(std::uint64_t computerID) = 0;
  // Every current computer reached from this relay: direct for the relay's own entry and plain
  // computers below it (ParentID own or 0), a kind-2 route per child relay, and one (3, 0) at the
  // end when any proxy device is below it. Entries below another computer are reached through it.
  virtual NotificationRoutes RouteToAll() = 0;
  // The current wake-on-LAN forwarders of exactly this subnet (family, bytes, zone and prefix
  // length), ascending, routed as RouteComputers routes them.
  virtual NotificationRoutes RouteToWakeOnLANForwarders(const IPSubnet& subnet) = 0;
  // Each ID ascending, widened to 64 bits, through Classify: kind 0 dropped, kind 1 into direct,
  // any other route appended (once per computer behind it).
  virtual NotificationRoutes RouteComputers(const std::set<std::uint32_t>& computerIDs);
  // Each item through Classify on its ComputerID, in order: kind 0 dropped, kind 1 into direct, any
  // other kind under its route.
  virtual MailboxVersionRoutes GroupByRoute(const std::vector<MailboxVersionItem>& items);
  // Copies of every current entry, ascending by ID, as GetRegistration gives each.
  virtual std::vector<RegistrationEntry> CurrentRegistrationEntries() = 0;
  // A copy of the entry, current or not, as far as the list keeps it (RegistrationEntry.h).
  virtual bool GetRegistration(std::uint64_t computerID, RegistrationEntry& entry) = 0;
  // The address of a current entry.
  virtual bool GetAddress(std::uint64_t computerID, IPAddress& address) = 0;
  // Some current entry came from the address (an IPv4-mapped one compared as IPv4). Base: a walk
  // over CurrentRegistrationEntries.
  virtual bool IsCurrentAddress(const IPAddress& address);
  // The address and relay version of a current entry.
  virtual bool GetAddressAndRelayVersion(std::uint64_t computerID, IPAddress& address,
                                         Version& relayVersion) = 0;
  // The URL of a replication server.
  virtual bool GetServerURL(std::uint8_t serverID, CopiedUString<UTF8>& url) = 0;
  virtual void GetReplicationServers(ReplicationServerList& servers) = 0;

  // The relay's own client's ComputerID, read at every call (0 while it has none): a cached value
  // when one is held (the relay holds none), else HKEY_LOCAL_MACHINE
  // "Software\Tarvok\DididaririRaderi\GlobalOptions" "ComputerId" as a 64-bit REG_BINARY, else,
  // when that gives 0, the same value as a REG_DWORD taken unsigned. Takes no lock.
  std::uint64_t OwnComputerID() const;

  // The period after which a registration is no longer current, in microseconds.
  std::int64_t ExpirationPeriod() const noexcept { return expirationPeriod_; }

 protected:
  explicit ClientRegistrationList(std::int64_t expirationPeriod)
      : expirationPeriod_(expirationPeriod) {}

  // Whether a registration made at `registrationTime` is current now.
  bool IsCurrent(Time registrationTime) const;
  // Each ID in order through Classify: kind 0 dropped, kind 1 into direct, any other route
  // appended.
  NotificationRoutes ClassifyEach(const std::vector<std::uint64_t>& computerIDs);

 private:
  std::int64_t expirationPeriod_;
  std::optional<std::uint64_t> cachedOwnComputerID_;
};
