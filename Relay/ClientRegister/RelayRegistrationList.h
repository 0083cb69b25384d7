#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <utility>

#include "Relay/ClientRegister/ClientRegistrationList.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Threads/MutexGuarded.h"

class RegistrationDatabaseWatcher;
class TaskScheduler;
class VolumeRoom;

// The relay's registration list: every registration in memory by ComputerID, written in the
// background to "registrationlist.db" (RegistrationDatabase.h), which must hold the current table
// before the list is made (PrepareRegistrationDatabase). Register only keeps the entry and marks it
// pending; the periodic commit writes every pending entry of a write period in one transaction, one
// row per computer however often it registered.
// Room: the commit takes what it adds to the file and its journal from the volume's room
// (VolumeRoom), and Register refuses a computer the list does not hold when the room could not
// take the rows waiting for the commit with its own, so that registrations stop above report
// intake's free-space margin and a client refused is told so at once. Loading and deleting rows
// take no room. Nothing else bounds their count: docs/Limits.md ("Registrations") gives what each
// costs in memory and on disk.
// Unsupported operations: GetServerID, CountChildren, CountChildRelays and GetReplicationServers
// raise RequirementFailure ("Relay/ClientRegister/RelayRegistrationList", lines 529, 515, 522 and
// 536, condition "false"); GetServerURL answers false.
// Ownership: the run sequence owns the one list and lends it to every component; it lives until
// the service stops. Threads: any thread. One re-entrant lock guards both maps; an operation holds
// it for its in-memory part only and calls no other component meanwhile, so a caller may take it
// inside a lock of its own (never the reverse). Database work runs without the lock, except the
// removal of expired rows.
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
  // list does not hold is first asked of the volume's room, kRowRoomBytes for each pending
  // registration and its own (one reading of the free space): when that would leave less than the
  // margin, raises VolumeMarginReached ("the volume of {database} would keep less than its
  // free-space margin") and keeps nothing, said on "critical" as "Refusing the registrations of
  // new computers: {text}" once until a new computer is kept again. The reading's file errors
  // raise likewise.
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

  // What one pending registration may add to the file and its journal at the commit: a page of
  // each (a row shares its page with others, and the journal keeps a copy of each page changed).
  static constexpr std::uint64_t kRowRoomBytes = 2 * 4096;

  // The days read when the list was made.
  std::uint32_t PermanentExpirationPeriodDays() const noexcept {
    return permanentExpirationPeriodDays_;
  }

 private:
  // An address as the index holds it: family and bytes (IPv4-mapped as IPv4), without the zone.
  using AddressKey = std::pair<std::uint8_t, std::array<std::uint8_t, 16>>;
  struct Maps {
    std::map<std::uint64_t, RegistrationEntry> registrations;
    std::map<std::uint64_t, RegistrationEntry> pending;
    // The ComputerIDs of `registrations` by their address.
    std::multimap<AddressKey, std::uint64_t> byAddress;
  };
  using Registrations = std::map<std::uint64_t, RegistrationEntry>;

  void Load();
  static AddressKey KeyOf(const IPAddress& address);
  // The index made anew from the registrations.
  static void IndexAddresses(Maps& maps);
  // Drops the index's pair of the computer's entry, when it has one.
  static void UnindexAddress(Maps& maps, std::uint64_t computerID);
  // The walk behind Classify, under the lock: the ancestor through which the computer is reached,
  // or null when an ID on the way is unknown or the ParentIDs loop.
  static const RegistrationEntry* FindRouteAncestor(const Registrations& registrations,
                                                    std::uint64_t computerID,
                                                    std::uint64_t ownComputerID);
  // The entry of a computer when it exists (and is current, when asked), under the held lock.
  const RegistrationEntry* FindEntry(const Registrations& registrations, std::uint64_t computerID,
                                     bool currentOnly) const;

  FileLocation databaseLocation_;
  VolumeRoom& room_;
  // New computers were refused for room since one was last kept.
  std::atomic<bool> refusingNew_{false};
  RegistrationDatabaseWatcher* watcher_;
  std::uint32_t permanentExpirationPeriodDays_ = 0;
  MutexGuarded<Maps> maps_;
};
