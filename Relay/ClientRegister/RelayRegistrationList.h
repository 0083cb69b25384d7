#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "Relay/ClientRegister/ClientRegistrationList.h"
#include "Relay/ClientRegister/RegistrationShares.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Threads/MutexGuarded.h"
#include "Shared/Portable/Vantreel/Holds/NetworksSaid.h"

class RegistrationDatabaseWatcher;
class TaskScheduler;
class VolumeRoom;

// The relay's registration list: every registration in memory by ComputerID, written in the
// background to "registrationlist.db" (RegistrationDatabase.h), which must hold the current table
// before the list is made (PrepareRegistrationDatabase). Register only keeps the entry and marks it
// pending; the periodic commit writes every pending entry of a write period in one transaction, one
// row per computer however often it registered.
// Memory: of each registration the list keeps what its lookups read: IDs, flags, address, time,
// and only where they are set the relay version and a wake-on-LAN forwarder's subnet. The client
// version, the MAC address and the subnet of a computer that forwards nothing are in the file only
// (a new registration's whole row waits as pending until its commit): GetRegistration and
// CurrentRegistrationEntries give them as 0.0.0.0 and none.
// Bound: "MaxRegistrationCount" (client setting of "Dazovevari Ruruvo" "ClientRegister", read at
// each computer new to the list, default kDefaultMostRegistrations; 0 keeps no new computer) bounds
// the registrations kept. A computer the list holds registers again whatever the bound; a new one
// is refused at the bound, and near it by the shares of the registrations by network
// (RegistrationShares, rebuilt from the file at the start: a network that would pass the least
// other is refused). Nothing registered is ever dropped for another.
// Room: the commit takes what it adds to the file and its journal from the volume's room
// (VolumeRoom), and Register refuses a computer the list does not hold when the room could not
// take the rows waiting for the commit with its own, so that registrations stop above report
// intake's free-space margin and a client refused is told so at once. Loading and deleting rows
// take no room. docs/Limits.md ("Registrations") gives what each costs in memory and on disk.
// Unsupported operations: GetServerID, CountChildren, CountChildRelays and GetReplicationServers
// raise RequirementFailure ("Relay/ClientRegister/RelayRegistrationList", lines 529, 515, 522 and
// 536, condition "false"); GetServerURL answers false.
// Ownership: the run sequence owns the one list and lends it to every component; it lives until
// the service stops. Threads: any thread. One re-entrant lock guards both maps and the shares; an
// operation holds it for its in-memory part only and calls no other component meanwhile, so a
// caller may take it inside a lock of its own (never the reverse). Database work runs without the
// lock, except the removal of expired rows.
class RelayRegistrationList : public ClientRegistrationList {
 public:
  // Reads "PermanentExpirationPeriodDays" (client setting of "Dazovevari Ruruvo" "ClientRegister",
  // days, default 0 for never) and loads every row of the database. A row whose address, subnet or
  // MAC text does not parse is skipped with the critical line "Unable to load registration for
  // computer: {id}: {text}". When the days are not 0, registrations older than that are then
  // removed from memory and file. Raises SQLite::Error. `watcher`, when given, is told of every
  // commit before its transaction commits. Borrows the room, which outlives it.
  RelayRegistrationList(const FileLocation& databaseLocation, std::int64_t expirationPeriod,
                        VolumeRoom& room, RegistrationDatabaseWatcher* watcher = nullptr);
  // Commits the pending registrations a last time; a failure is logged on critical as "Failed to
  // commit pending registrations: " with its text and swallowed.
  ~RelayRegistrationList() override;

  std::uint32_t GetServerID() override;
  // Keeps the entry of the request (ToRegistrationEntry at CurrentTime()) in the list and as
  // pending, replacing the computer's earlier one in both; nothing is written here. A computer the
  // list holds is kept whatever the bound and the room. A computer new to the list:
  // - is first asked of the volume's room, kRowRoomBytes for each pending registration and its own
  //   (one reading of the free space): when that would leave less than the margin, raises
  //   VolumeMarginReached ("the volume of {database} would keep less than its free-space margin")
  //   and keeps nothing, said on "critical" as "Refusing the registrations of new computers:
  //   {text}" once until a new computer is kept again. The reading's file errors raise likewise;
  // - then by the bound and the shares (RegistrationShares::Admit, under the lock that keeps it):
  //   refused, raises RegistrationRefused with the client's reason and keeps nothing. Said on
  //   "critical" once until a new computer is kept again: "Refusing the registrations of new
  //   computers: the list holds {count} registrations and keeps at most {N}
  //   (_Dazovevari Ruruvo_ClientRegister_MaxRegistrationCount)"; and once for each network refused
  //   near the bound, until one of its new computers is kept: "Refusing the registrations of new
  //   computers from {network}: it has {k} of the registrations, one more would be more than
  //   another network has, and the list holds {count} of its bound of {N}" (256 networks,
  //   NetworksSaid.h, then one line saying that further ones are not named).
  std::uint64_t Register(const RegistrationRequest& request, const IPAddress& address) override;
  // Deletes the computer's row, then its entry and any pending registration of it. A failing
  // delete raises SQLite::Error and leaves the list unchanged.
  void Remove(std::uint64_t computerID) override;
  std::uint32_t CountChildren(std::uint64_t parentID) override;
  std::uint32_t CountChildRelays(std::uint64_t parentID) override;
  bool Contains(std::uint64_t computerID) override;
  bool IsRelay(std::uint64_t computerID) override;
  bool IsChildOf(std::uint64_t computerID, std::uint64_t parentID) override;
  bool IsRegisteredComputer(std::uint64_t computerID) override;
  std::vector<std::uint64_t> CurrentRegistrations() override;
  std::set<std::uint64_t> FilterCurrentRegistrations(
      const std::vector<std::uint64_t>& computerIDs) override;
  std::vector<std::uint64_t> FilterUnregisteredComputers(
      const std::vector<std::uint64_t>& computerIDs) override;
  NotificationRoute Classify(std::uint64_t computerID) override;
  NotificationRoutes RouteToAll() override;
  NotificationRoutes RouteToWakeOnLANForwarders(const IPSubnet& subnet) override;
  std::vector<RegistrationEntry> CurrentRegistrationEntries() override;
  bool GetRegistration(std::uint64_t computerID, RegistrationEntry& entry) override;
  bool GetAddress(std::uint64_t computerID, IPAddress& address) override;
  // From an index of the entries by address, kept with the maps.
  bool IsCurrentAddress(const IPAddress& address) override;
  bool GetAddressAndRelayVersion(std::uint64_t computerID, IPAddress& address,
                                 Version& relayVersion) override;
  bool GetServerURL(std::uint8_t serverID, CopiedUString<UTF8>& url) override;
  void GetReplicationServers(ReplicationServerList& servers) override;

  // Registers the periodic tasks on the scheduler (before it starts): "CommitUpdatedRegistrations"
  // every "RegistrationListWritePeriod" seconds (default 10) and, only when
  // PermanentExpirationPeriodDays is not 0, "RemoveExpiredRegistrations" every
  // "ExpiredRegistrationCleanupPeriod" minutes (default 360). The list must outlive the
  // scheduler's threads (stop the scheduler first).
  void StartPeriodicTasks(TaskScheduler& scheduler);
  // Takes the pending registrations (under the lock, which is then released) and writes them in one
  // IMMEDIATE transaction, ascending by ComputerID, all eleven columns bound for every row, each
  // block the file or its journal gains taken from the volume's room first (a reading for each,
  // nothing promised ahead). Nothing pending opens no connection. A failure rolls the transaction
  // back, puts the taken registrations back as pending where no newer one of the same computer
  // came meanwhile, and raises (SQLite::Error, VolumeMarginReached for a block the room refused,
  // or the file's failure).
  void CommitUpdatedRegistrations();
  // Under the lock for the whole operation: when the list is not empty, drops from memory every
  // registration older than PermanentExpirationPeriodDays, then deletes the older rows of the file.
  // Pending registrations are not touched. Raises SQLite::Error after the memory is cleaned.
  void RemoveExpiredRegistrations();

  // The default of "MaxRegistrationCount": a tree of 250,000 computers below one relay
  // (docs/Sizing.md) four times over, so that an honest relay never comes near it.
  static constexpr std::uint32_t kDefaultMostRegistrations = 1'000'000;

  // What one pending registration may add to the file and its journal at the commit: a page of
  // each (a row shares its page with others, and the journal keeps a copy of each page changed).
  static constexpr std::uint64_t kRowRoomBytes = 2 * 4096;

  // The days read when the list was made.
  std::uint32_t PermanentExpirationPeriodDays() const noexcept {
    return permanentExpirationPeriodDays_;
  }

 private:
  // What the list keeps of a registration in memory (see the class comment).
  struct Kept {
    // What few computers have: a relay version other than 0.0.0.0, a forwarder's subnet.
    struct Rare {
      Version relayVersion;
      std::optional<IPSubnet> subnet;
    };
    std::uint64_t parentID = 0;
    Time registrationTime = 0;
    IPAddress ipAddress;
    bool isRelay = false;
    bool isProxyDevice = false;
    bool isWakeOnLANForwarder = false;
    std::unique_ptr<const Rare> rare;
  };
  using Registrations = std::map<std::uint64_t, Kept>;
  // An address as the index holds it: its 16 bytes, IPv4 as IPv4-mapped, without the zone.
  using AddressKey = std::array<std::uint8_t, 16>;
  struct Maps {
    Registrations registrations;
    // Whole rows, for the commit.
    std::map<std::uint64_t, RegistrationEntry> pending;
    // The ComputerIDs of `registrations` by their address.
    std::multimap<AddressKey, std::uint64_t> byAddress;
    // The registrations by the network each registered from last.
    RegistrationShares shares;
  };

  static Kept KeptOf(const RegistrationEntry& entry);
  static RegistrationEntry EntryOf(std::uint64_t computerID, const Kept& kept);
  void Load();
  static AddressKey KeyOf(const IPAddress& address);
  // The index made anew from the registrations.
  static void IndexAddresses(Maps& maps);
  // Drops the index's pair of the computer's entry, when it has one.
  static void UnindexAddress(Maps& maps, std::uint64_t computerID);
  // Takes the entry into the maps under the held lock, or answers why a computer new to the list
  // is not kept (nothing changed then).
  static RegistrationShares::Verdict Take(Maps& maps, RegistrationEntry entry, std::uint32_t bound);
  // Says a refusal of RegistrationShares (once, as Register says) and raises RegistrationRefused.
  [[noreturn]] void Refuse(RegistrationShares::Verdict verdict, const IPAddress& address,
                           std::uint64_t held, std::uint64_t count, std::uint32_t bound);
  // The walk behind Classify, under the lock: the ancestor through which the computer is reached,
  // or null when an ID on the way is unknown or the ParentIDs loop.
  static const Registrations::value_type* FindRouteAncestor(const Registrations& registrations,
                                                            std::uint64_t computerID,
                                                            std::uint64_t ownComputerID);
  // The entry of a computer when it exists (and is current, when asked), under the held lock.
  const Kept* FindEntry(const Registrations& registrations, std::uint64_t computerID,
                        bool currentOnly) const;

  FileLocation databaseLocation_;
  VolumeRoom& room_;
  // New computers were refused for room since one was last kept.
  std::atomic<bool> refusingNew_{false};
  // New computers were refused at the bound since one was last kept.
  std::atomic<bool> refusingAtBound_{false};
  // The networks said refused near the bound, each until one of its new computers is kept.
  NetworksSaid refusedNetworks_;
  RegistrationDatabaseWatcher* watcher_;
  std::uint32_t permanentExpirationPeriodDays_ = 0;
  MutexGuarded<Maps> maps_;
};
