/*
 * Keeps the relay's registrations in memory and copies them to an SQLite table that outlives the
 * process. The constructor loads the table; after that Register changes only memory and leaves the
 * whole row pending, which a periodic task and the destructor write in one transaction. Removals
 * and expiry delete from the table directly. Lookups and notification routing read memory alone,
 * under the lock of maps_. The registrations, the address index and the network counts behind that
 * lock describe the same computers, so a change to one has to reach all three before the lock is
 * released.
 */
#include "Relay/ClientRegister/RelayRegistrationList.h"

#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/ClientRegister/Errors.h"
#include "Relay/ClientRegister/RegistrationDatabase.h"
#include "Relay/ClientRegister/RegistrationDatabaseWatcher.h"
#include "Relay/ClientRegister/RegistrationRequest.h"
#include "Relay/Volume/Errors.h"
#include "Relay/Volume/VolumeRoom.h"
#include "Relay/Volume/VolumeWriteRoom.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"
#include "Shared/Portable/Vantreel/Exceptions/RunAtBoundary.h"
#include "Shared/Portable/Vantreel/Files/WriteRoom.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/SQLite/Database.h"
#include "Shared/Portable/Vantreel/SQLite/Statement.h"
#include "Shared/Portable/Vantreel/SQLite/Transaction.h"
#include "Shared/Portable/Vantreel/Scheduler/TaskScheduler.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "Shared/Portable/Vantreel/Values/MACAddressText.h"

namespace {

// Loading the list takes no room, and deleting rows gives room back: those connections are not
// counted against the volume's room.
WriteRoom::Uncounted uncountedRoom;

constexpr const char kSourcePath[] = "Relay/ClientRegister/RelayRegistrationList";
constexpr UText<UTF8> kApplication = "Dazovevari Ruruvo";
constexpr UText<UTF8> kModule = "ClientRegister";
constexpr UText<UTF8> kBoundSetting = "_Dazovevari Ruruvo_ClientRegister_MaxRegistrationCount";

// A version column: the dotted text as a blob, NULL for 0.0.0.0.
void BindVersion(sqlite3_stmt* statement, int index, const Version& version) {
  if (version == Version()) {
    SQLite::BindNull(statement, index);
  } else {
    SQLite::BindBlob(statement, index, version.ToString().Text());
  }
}

// Binds every column of the entry's row, an absent value as NULL, so that nothing of the row
// before stays bound.
void BindRow(sqlite3_stmt* statement, const RegistrationEntry& entry) {
  // SQLite counts bound parameters from 1 but result columns from 0: the client version bound as 9
  // is read by ReadRow from column 8, and the time bound as 11 from column 10. A new column has to
  // be placed in both functions and in their statements.
  BindRegistrationColumns(statement, entry);
  BindVersion(statement, 9, entry.clientVersion);
  BindVersion(statement, 10, entry.relayVersion);
  // Stored in whole seconds: 1,700,000,000,900,000 microseconds becomes 1,700,000,000 and loads as
  // 1,700,000,000,000,000, so a restart drops the fraction.
  SQLite::BindInt64(statement, 11, entry.registrationTime / kMicrosecondsPerSecond);
}

bool IsNull(sqlite3_stmt* statement, int column) {
  return SQLite::ColumnType(statement, column) == SQLite::kNullColumn;
}

// SQLite's column bytes last only until the statement steps or resets, so ReadRow parses them into
// values at once.
UText<UTF8> ColumnBytes(sqlite3_stmt* statement, int column) {
  return SQLite::ColumnBlob(statement, column);
}

// The entry of the current row of the load statement; raises the parsers' failures.
RegistrationEntry ReadRow(sqlite3_stmt* statement) {
  RegistrationEntry entry;
  // SQLite integers are signed: an ID above 9223372036854775807 is held as a negative number, and
  // the cast restores it, for example -1 to 18446744073709551615.
  entry.computerID = static_cast<std::uint64_t>(SQLite::ColumnInt64(statement, 0));
  entry.parentID = static_cast<std::uint64_t>(SQLite::ColumnInt64(statement, 1));
  entry.isRelay = SQLite::ColumnInt64(statement, 2) != 0;
  entry.isProxyDevice = SQLite::ColumnInt64(statement, 3) != 0;
  entry.isWakeOnLANForwarder = SQLite::ColumnInt64(statement, 4) != 0;
  // Here and below, a NULL column leaves the field at its starting value instead of handing the
  // parser bytes the row does not have.
  if (!IsNull(statement, 5)) {
    entry.ipAddress = IPAddress(ColumnBytes(statement, 5));
  }
  if (!IsNull(statement, 6)) {
    entry.subnet = IPSubnet(ColumnBytes(statement, 6));
  }
  if (!IsNull(statement, 7)) {
    entry.macAddress = ParseMACAddress(ColumnBytes(statement, 7));
  }
  if (!IsNull(statement, 8)) {
    entry.clientVersion = Version(ColumnBytes(statement, 8));
  }
  if (!IsNull(statement, 9)) {
    entry.relayVersion = Version(ColumnBytes(statement, 9));
  }
  entry.registrationTime = SQLite::ColumnInt64(statement, 10) * kMicrosecondsPerSecond;
  return entry;
}

}  // namespace

// The list is filled before anyone can use it, as Load runs inside the constructor. The watcher
// may be null; one that is given must outlive the list, because the destructor's commit still
// calls it.
RelayRegistrationList::RelayRegistrationList(const FileLocation& databaseLocation,
                                             std::int64_t expirationPeriod, VolumeRoom& room,
                                             RegistrationDatabaseWatcher* watcher)
    : ClientRegistrationList(expirationPeriod),
      databaseLocation_(databaseLocation),
      room_(room),
      watcher_(watcher) {
  Load();
}

RelayRegistrationList::~RelayRegistrationList() {
  // The last write of what is pending. It runs at a boundary because an exception leaving a
  // destructor would end the process.
  RunAtBoundary({"Failed to commit pending registrations: "},
                [this] { CommitUpdatedRegistrations(); });
}

// Shrinks an entry to what the lookups need. The client version, the MAC address and the subnet of
// a computer that is no forwarder are dropped, so until the commit only the pending entry has
// them.
RelayRegistrationList::Kept RelayRegistrationList::KeptOf(const RegistrationEntry& entry) {
  Kept kept;
  kept.parentID = entry.parentID;
  kept.registrationTime = entry.registrationTime;
  kept.ipAddress = entry.ipAddress;
  kept.isRelay = entry.isRelay;
  kept.isProxyDevice = entry.isProxyDevice;
  kept.isWakeOnLANForwarder = entry.isWakeOnLANForwarder;
  const bool forwarderSubnet = entry.isWakeOnLANForwarder && entry.subnet.has_value();
  if (entry.relayVersion != Version() || forwarderSubnet) {
    auto rare = std::make_unique<Kept::Rare>();
    rare->relayVersion = entry.relayVersion;
    if (forwarderSubnet) {
      rare->subnet = entry.subnet;
    }
    kept.rare = std::move(rare);
  }
  return kept;
}

// The reverse of KeptOf, but not a full one: what KeptOf drops stays at its starting value. Such
// an entry must not become pending, or the commit would replace the client version and MAC address
// the computer gave with NULL.
RegistrationEntry RelayRegistrationList::EntryOf(std::uint64_t computerID, const Kept& kept) {
  RegistrationEntry entry;
  entry.computerID = computerID;
  entry.parentID = kept.parentID;
  entry.isRelay = kept.isRelay;
  entry.isProxyDevice = kept.isProxyDevice;
  entry.isWakeOnLANForwarder = kept.isWakeOnLANForwarder;
  entry.ipAddress = kept.ipAddress;
  entry.registrationTime = kept.registrationTime;
  if (kept.rare != nullptr) {
    entry.relayVersion = kept.rare->relayVersion;
    entry.subnet = kept.rare->subnet;
  }
  return entry;
}

void RelayRegistrationList::Load() {
  // With 0 days, the default, neither the removal at the end of Load nor its periodic task runs.
  permanentExpirationPeriodDays_ = ReadClientRegisterNumber("PermanentExpirationPeriodDays", 0);
  Registrations loaded;
  {
    SQLite::Database database =
        SQLite::OpenDatabase(databaseLocation_, kNoTimeLimit, uncountedRoom);
    SQLite::Statement query = SQLite::Prepare(database, kLoadRegistrationsStatement);
    SQLite::StepCursor cursor(query);
    for (SQLite::Statement::Step(cursor); !cursor.IsDone(); SQLite::Statement::Step(cursor)) {
      try {
        const RegistrationEntry entry = ReadRow(query);
        loaded.insert_or_assign(entry.computerID, KeptOf(entry));
      } catch (const NonDumpableException&) {
        // One unreadable row costs that registration only, until the computer registers again.
        if (IsLogEnabled(kCriticalChannel)) {
          LogMessage(kCriticalChannel) << "Unable to load registration for computer: "
                                       << static_cast<std::uint64_t>(SQLite::ColumnInt64(query, 0))
                                       << ": " << DescribeCurrentException().Text();
        }
      }
    }
  }
  {
    const auto maps = maps_.Lock();
    maps->registrations = std::move(loaded);
    IndexAddresses(*maps);
    // Each registration counts in the network it registered from last, as before the restart.
    for (const auto& [computerID, kept] : maps->registrations) {
      // Added without asking Admit, so rows saved under a higher bound all stay. With 120 rows and
      // a bound of 100, new computers are refused as at the bound until 21 registrations have
      // gone.
      maps->shares.Add(kept.ipAddress);
    }
  }
  if (permanentExpirationPeriodDays_ != 0) {
    // Takes the lock and opens the database itself, so the blocks above must have ended by now.
    RemoveExpiredRegistrations();
  }
}

// Swaps the whole pending map out under one short lock and writes without it, so that
// registrations and lookups go on during the database work.
void RelayRegistrationList::CommitUpdatedRegistrations() {
  std::map<std::uint64_t, RegistrationEntry> taken;
  std::swap(taken, maps_.Lock()->pending);
  if (taken.empty()) {
    return;
  }
  // Until the commit succeeds the taken registrations go back as pending, unless the computer
  // registered again meanwhile.
  struct PutBack {
    MutexGuarded<Maps>& maps;
    std::map<std::uint64_t, RegistrationEntry>& taken;
    bool committed = false;
    ~PutBack() {
      if (!committed) {
        // merge moves over only IDs that pending does not have, which is how a newer registration
        // wins. The guard is declared before the database objects, so it runs after the
        // transaction has been destroyed.
        maps.Lock()->pending.merge(taken);
      }
    }
  } putBack{maps_, taken};

  // Each block is asked as it comes, holding no room ahead: Register admitted these rows by its
  // estimate, and the commit takes only what it writes.
  VolumeWriteRoom room(room_, databaseLocation_.Parent(),
                       &VolumeWriteRoom::RaiseVolumeMarginReached, 0);
  SQLite::Database database = SQLite::OpenDatabase(databaseLocation_, kNoTimeLimit, room);
  SQLite::Statement store = SQLite::Prepare(database, kStoreRegistrationStatement);
  SQLite::Transaction transaction(database, SQLite::kImmediateTransaction);
  for (const auto& [computerID, entry] : taken) {
    BindRow(store, entry);
    store.Step();
    // SQLite accepts new bindings only on a reset statement, so the next BindRow depends on this.
    store.Reset();
  }
  // Called when the rows are written but not yet committed; an exception from it leaves
  // `committed` false, and the rows return to pending.
  if (watcher_ != nullptr) {
    watcher_->BeforeCommit();
  }
  transaction.Commit();
  // Set only after Commit has returned: any earlier, a failed commit would lose the taken
  // registrations.
  putBack.committed = true;
}

// Drops what is older than the permanent period from memory and from the table. The lock is held
// over the database work too, so Register can take nothing between the two removals.
void RelayRegistrationList::RemoveExpiredRegistrations() {
  const auto maps = maps_.Lock();
  if (maps->registrations.empty()) {
    return;
  }
  // With 30 days the cutoff lies 2,592,000,000,000 microseconds back. A registration exactly at
  // the cutoff stays in the list.
  const Time cutoff = CurrentTime() - static_cast<std::int64_t>(permanentExpirationPeriodDays_) *
                                          kMicrosecondsPerDay;
  std::erase_if(maps->registrations, [cutoff, &maps](const auto& item) {
    if (item.second.registrationTime >= cutoff) {
      return false;
    }
    // Uncounted while the entry still has its address; otherwise the network would stay charged
    // for a computer that is gone.
    maps->shares.Remove(item.second.ipAddress);
    return true;
  });
  // The predicate leaves the address pairs of erased entries behind, so the index is rebuilt
  // whole.
  IndexAddresses(*maps);
  SQLite::Database database = SQLite::OpenDatabase(databaseLocation_, kNoTimeLimit, uncountedRoom);
  SQLite::Statement remove = SQLite::Prepare(database, kRemoveExpiredRegistrationsStatement);
  // The time column holds seconds, so the cutoff is brought to that unit.
  SQLite::BindInt64(remove, 1, cutoff / kMicrosecondsPerSecond);
  remove.Step();
}

// The tasks hold a bare `this`, so they must no longer run once the list is destroyed. Between
// commits a new registration exists only in memory: with the default period, a crash can lose
// about the last 10 seconds of them.
void RelayRegistrationList::StartPeriodicTasks(TaskScheduler& scheduler) {
  scheduler.AddPeriodicTask(kApplication, kModule, "RegistrationListWritePeriod")
      .SetUnit(kMicrosecondsPerSecond)
      .SetDefaultInterval(10 * kMicrosecondsPerSecond)
      .SetName("CommitUpdatedRegistrations")
      .Commit([this](const Event&) { CommitUpdatedRegistrations(); });
  if (permanentExpirationPeriodDays_ != 0) {
    // The default of 360 minutes is six hours; Load has already done a first cleanup by then.
    scheduler.AddPeriodicTask(kApplication, kModule, "ExpiredRegistrationCleanupPeriod")
        .SetUnit(60 * kMicrosecondsPerSecond)
        .SetDefaultInterval(360 * 60 * kMicrosecondsPerSecond)
        .SetName("RemoveExpiredRegistrations")
        .Commit([this](const Event&) { RemoveExpiredRegistrations(); });
  }
}

// Not answered by this list: a call raises a requirement failure, as do CountChildren,
// CountChildRelays and GetReplicationServers.
std::uint32_t RelayRegistrationList::GetServerID() {
  RaiseRequirementFailure(kSourcePath, 529, "false");
}

// Takes a registration in two checks: the volume's room, then the bound and network shares in
// Take. Both apply only to a computer new to the list; a known one is updated regardless. A
// refusal is raised as an exception and leaves the list as it was.
std::uint64_t RelayRegistrationList::Register(const RegistrationRequest& request,
                                              const IPAddress& address) {
  RegistrationEntry entry = ToRegistrationEntry(request, address, CurrentTime());
  std::uint64_t waiting = 0;
  {
    const auto maps = maps_.Lock();
    if (!maps->registrations.contains(request.computerID)) {
      // Rows already waiting need room at the next commit as well, so with 9 pending a new
      // computer asks for 10 rows. 0 marks a computer the list knows, which skips the check.
      waiting = maps->pending.size() + 1;
    }
  }
  // Asked without the lock: a reading is a system call, and the setting a read of the registry.
  const std::uint32_t bound =
      ReadClientRegisterNumber("MaxRegistrationCount", kDefaultMostRegistrations);
  if (waiting != 0) {
    if (room_.WouldPassMargin(databaseLocation_, waiting * kRowRoomBytes)) {
      const CopiedUString<UTF8> refusal = VolumeWriteRoom::RefusalText(databaseLocation_);
      // exchange lets only the first refusal of a run be logged. The flag falls again when a new
      // computer passes the check, so a later shortage gets its own line.
      if (!refusingNew_.exchange(true) && IsLogEnabled(kCriticalChannel)) {
        LogMessage(kCriticalChannel)
            << "Refusing the registrations of new computers: " << refusal.Text();
      }
      throw VolumeMarginReached(refusal.Text());
    }
    refusingNew_.store(false);
  }
  std::uint64_t held = 0;
  std::uint64_t count = 0;
  RegistrationShares::Verdict verdict = RegistrationShares::Verdict::kKept;
  bool tookNew = false;
  {
    const auto maps = maps_.Lock();
    // Looked up again because the lock was open during the room check: another thread may have
    // taken or removed the computer meanwhile.
    tookNew = !maps->registrations.contains(request.computerID);
    verdict = Take(*maps, std::move(entry), bound);
    // Read under the same lock as the verdict, so that a refusal reports the numbers it was judged
    // on.
    held = maps->shares.HeldBy(address);
    count = maps->registrations.size();
  }
  if (verdict != RegistrationShares::Verdict::kKept) {
    Refuse(verdict, address, held, count, bound);
  }
  // A new computer was taken, so the run of refusals is over: the next one at the bound is logged
  // again, and this network is no longer remembered as refused.
  if (tookNew) {
    refusingAtBound_.store(false);
    if (!refusedNetworks_.IsEmpty()) {
      refusedNetworks_.Forget(ClientAddressKey::Of(address));
    }
  }
  return request.computerID;
}

// Judges and stores in one step, with the caller holding the lock. Admit is asked only for a
// computer new to the list, and its refusal returns before anything in `maps` has changed.
RegistrationShares::Verdict RelayRegistrationList::Take(Maps& maps, RegistrationEntry entry,
                                                        std::uint32_t bound) {
  const std::uint64_t computerID = entry.computerID;
  const auto found = maps.registrations.find(computerID);
  if (found == maps.registrations.end()) {
    const RegistrationShares::Verdict verdict =
        maps.shares.Admit(entry.ipAddress, maps.registrations.size(), bound);
    if (verdict != RegistrationShares::Verdict::kKept) {
      return verdict;
    }
    maps.shares.Add(entry.ipAddress);
  } else {
    // A computer counts once, where it registers from now (added first: the removal cannot fail).
    if (RegistrationShares::NetworkOf(found->second.ipAddress) !=
        RegistrationShares::NetworkOf(entry.ipAddress)) {
      maps.shares.Add(entry.ipAddress);
      maps.shares.Remove(found->second.ipAddress);
    }
    // Finds the pair through the old entry's address, so it has to come before the new entry is
    // stored; after a change of address the old pair could no longer be found.
    UnindexAddress(maps, computerID);
  }
  maps.byAddress.emplace(KeyOf(entry.ipAddress), computerID);
  maps.registrations.insert_or_assign(computerID, KeptOf(entry));
  // Pending gets the full entry, replacing an earlier one of the computer, so several
  // registrations between two commits cost one row. The entry is moved away here, which must stay
  // its last use.
  maps.pending.insert_or_assign(computerID, std::move(entry));
  return RegistrationShares::Verdict::kKept;
}

// Raises RegistrationRefused on each path, so Register does not go on after it. It runs without
// the lock, on numbers read beforehand, so that logging does not hold up other registrations.
void RelayRegistrationList::Refuse(RegistrationShares::Verdict verdict, const IPAddress& address,
                                   std::uint64_t held, std::uint64_t count, std::uint32_t bound) {
  const std::string most = std::to_string(bound);
  if (verdict == RegistrationShares::Verdict::kAtBound) {
    const CopiedUString<UTF8> full =
        JoinText({"holds ", std::to_string(count), " registrations and keeps at most ", most, " (",
                  kBoundSetting, ")"},
                 "");
    if (!refusingAtBound_.exchange(true) && IsLogEnabled(kCriticalChannel)) {
      LogMessage(kCriticalChannel)
          << "Refusing the registrations of new computers: the list " << full.Text();
    }
    throw RegistrationRefused(
        JoinText({"This relay ", full.Text(), ": it takes no new computer"}, ""));
  }
  const std::string network = RegistrationShares::NetworkOf(address).Text();
  // A network alone is refused only for the reserve, which other networks may still fill.
  const bool alone = verdict == RegistrationShares::Verdict::kNetworkAlone;
  const std::string reserve = std::to_string(HoldLedger::Reserve(bound));
  // Hear decides only what is logged; the exception below is raised in every case.
  switch (refusedNetworks_.Hear(ClientAddressKey::Of(address))) {
    case NetworksSaid::Say::kNetwork:
      if (IsLogEnabled(kCriticalChannel)) {
        LogMessage line(kCriticalChannel);
        line << "Refusing the registrations of new computers from " << UText<UTF8>(network)
             << ": it has " << held << " of the registrations, ";
        if (alone) {
          line << "no other network has any, and the list holds " << count << " of its bound of "
               << most << ", whose last " << reserve << " it keeps for other networks";
        } else {
          line << "one more would be more than another network has, and the list holds " << count
               << " of its bound of " << most;
        }
      }
      break;
    case NetworksSaid::Say::kOthers:
      if (IsLogEnabled(kCriticalChannel)) {
        LogMessage(kCriticalChannel)
            << "Refusing the registrations of new computers from further networks that would "
               "bring more than another near the bound of "
            << most << ": they are not named";
      }
      break;
    case NetworksSaid::Say::kNothing:
      break;
  }
  // The text given to the caller names the network, the bound and perhaps the reserve; the current
  // counts go only to the log.
  const std::string cause =
      alone ? ", and keeps the last " + reserve + " for other networks than " + network
            : ", and its new registrations from " + network + " would be more than another network's";
  throw RegistrationRefused(JoinText({"This relay is near the bound of ", most,
                                      " registrations it keeps", cause,
                                      ": it takes no more new computers from there for now"},
                                     ""));
}

// The row leaves the table before memory changes: when the deletion raises, the list still knows
// the computer as before.
void RelayRegistrationList::Remove(std::uint64_t computerID) {
  {
    SQLite::Database database =
        SQLite::OpenDatabase(databaseLocation_, kNoTimeLimit, uncountedRoom);
    SQLite::Statement remove = SQLite::Prepare(database, kRemoveRegistrationStatement);
    SQLite::BindInt64(remove, 1, static_cast<std::int64_t>(computerID));
    remove.Step();
  }
  // A pending registration of the computer would otherwise bring its row back at the next commit.
  const auto maps = maps_.Lock();
  // Reads the address from the registration, so it must come before the erase below. An unknown ID
  // passes through these steps without effect.
  UnindexAddress(*maps, computerID);
  const auto found = maps->registrations.find(computerID);
  if (found != maps->registrations.end()) {
    maps->shares.Remove(found->second.ipAddress);
    maps->registrations.erase(found);
  }
  maps->pending.erase(computerID);
}

std::uint32_t RelayRegistrationList::CountChildren(std::uint64_t) {
  RaiseRequirementFailure(kSourcePath, 515, "false");
}

std::uint32_t RelayRegistrationList::CountChildRelays(std::uint64_t) {
  RaiseRequirementFailure(kSourcePath, 522, "false");
}

// Null means unknown or, with `currentOnly`, no longer current. The pointer reaches into the map,
// so it may be used only while the caller holds the lock.
const RelayRegistrationList::Kept* RelayRegistrationList::FindEntry(
    const Registrations& registrations, std::uint64_t computerID, bool currentOnly) const {
  const auto found = registrations.find(computerID);
  if (found == registrations.end() || (currentOnly && !IsCurrent(found->second.registrationTime))) {
    return nullptr;
  }
  return &found->second;
}

bool RelayRegistrationList::Contains(std::uint64_t computerID) {
  // The temporary lock lasts to the end of the full expression, so the pointer is still guarded
  // when it is compared.
  return FindEntry(maps_.Lock()->registrations, computerID, false) != nullptr;
}

bool RelayRegistrationList::IsRelay(std::uint64_t computerID) {
  const auto maps = maps_.Lock();
  const Kept* entry = FindEntry(maps->registrations, computerID, false);
  return entry != nullptr && entry->isRelay;
}

bool RelayRegistrationList::IsChildOf(std::uint64_t computerID, std::uint64_t parentID) {
  const auto maps = maps_.Lock();
  const Kept* entry = FindEntry(maps->registrations, computerID, false);
  return entry != nullptr && entry->parentID == parentID;
}

// Stricter than Contains: a computer whose registration is no longer current does not count.
bool RelayRegistrationList::IsRegisteredComputer(std::uint64_t computerID) {
  return FindEntry(maps_.Lock()->registrations, computerID, true) != nullptr;
}

std::vector<std::uint64_t> RelayRegistrationList::CurrentRegistrations() {
  std::vector<std::uint64_t> current;
  const auto maps = maps_.Lock();
  for (const auto& [computerID, entry] : maps->registrations) {
    if (IsCurrent(entry.registrationTime)) {
      current.push_back(computerID);
    }
  }
  return current;
}

// The result is a set, so IDs come back sorted and once each, however they were asked for.
std::set<std::uint64_t> RelayRegistrationList::FilterCurrentRegistrations(
    const std::vector<std::uint64_t>& computerIDs) {
  std::set<std::uint64_t> current;
  const auto maps = maps_.Lock();
  for (const std::uint64_t computerID : computerIDs) {
    if (FindEntry(maps->registrations, computerID, true) != nullptr) {
      current.insert(computerID);
    }
  }
  return current;
}

// Keeps the order and the repeats of the request. An outdated registration still counts as
// registered here, so an ID can be missing both from this result and from
// FilterCurrentRegistrations.
std::vector<std::uint64_t> RelayRegistrationList::FilterUnregisteredComputers(
    const std::vector<std::uint64_t>& computerIDs) {
  std::vector<std::uint64_t> unknown;
  const auto maps = maps_.Lock();
  for (const std::uint64_t computerID : computerIDs) {
    if (!maps->registrations.contains(computerID)) {
      unknown.push_back(computerID);
    }
  }
  return unknown;
}

// Climbs the parent IDs until one is 0 or this relay's, and returns the entry reached: the
// computer itself or its topmost ancestor below this relay. With own ID 1, 30 under 20 and 20
// under 1, asking for 30 gives 20. An unknown computer or ancestor gives null. The caller keeps
// the lock while it uses the result.
const RelayRegistrationList::Registrations::value_type* RelayRegistrationList::FindRouteAncestor(
    const Registrations& registrations, std::uint64_t computerID, std::uint64_t ownComputerID) {
  auto found = registrations.find(computerID);
  if (found == registrations.end()) {
    return nullptr;
  }
  std::set<std::uint64_t> visited;
  for (std::uint64_t parentID = found->second.parentID; parentID != 0 && parentID != ownComputerID;
       parentID = found->second.parentID) {
    // Registered parents can form a loop, such as 20 under 30 and 30 under 20, which reaches
    // neither 0 nor this relay; meeting an ID a second time ends the climb.
    if (!visited.insert(parentID).second) {
      return nullptr;
    }
    found = registrations.find(parentID);
    if (found == registrations.end()) {
      return nullptr;
    }
  }
  return &*found;
}

// Turns the ancestor FindRouteAncestor gives into a route. Whether the registrations are still
// current is not asked here, unlike in RouteToAll.
NotificationRoute RelayRegistrationList::Classify(std::uint64_t computerID) {
  const std::uint64_t ownComputerID = OwnComputerID();
  if (computerID == ownComputerID) {
    return {NotificationRoute::kRouteDirect, computerID};
  }
  const auto maps = maps_.Lock();
  const Registrations::value_type* ancestor =
      FindRouteAncestor(maps->registrations, computerID, ownComputerID);
  if (ancestor == nullptr) {
    return {NotificationRoute::kRouteNone, 0};
  }
  const auto& [ancestorID, kept] = *ancestor;
  // The relay flag is tested before the computer's own ID, so a relay directly below gets a
  // child-relay route to itself, as in RouteToAll.
  if (kept.isRelay) {
    return {NotificationRoute::kRouteChildRelay, ancestorID};
  }
  if (kept.isProxyDevice) {
    return {NotificationRoute::kRouteProxyAgent, 0};
  }
  if (ancestorID == computerID) {
    return {NotificationRoute::kRouteDirect, computerID};
  }
  // The ancestor is flagged neither as relay nor as proxy device, yet other computers are
  // registered below it, so it is routed to like a relay.
  return {NotificationRoute::kRouteChildRelay, ancestorID};
}

NotificationRoutes RelayRegistrationList::RouteToAll() {
  const std::uint64_t ownComputerID = OwnComputerID();
  NotificationRoutes routes;
  bool anyProxyDevice = false;
  const auto maps = maps_.Lock();
  for (const auto& [computerID, entry] : maps->registrations) {
    if (!IsCurrent(entry.registrationTime)) {
      continue;
    }
    // Tested before the parent, because this relay's own entry may name the relay above it and
    // would then be skipped as someone else's child.
    if (computerID == ownComputerID) {
      routes.direct.push_back(computerID);
    } else if (entry.parentID != ownComputerID && entry.parentID != 0) {
      // Reached through the computer it registered with.
    } else if (entry.isRelay) {
      routes.routes.push_back({NotificationRoute::kRouteChildRelay, computerID});
    } else if (entry.isProxyDevice) {
      anyProxyDevice = true;
    } else {
      routes.direct.push_back(computerID);
    }
  }
  // One route with ID 0 stands for the proxy devices together, so it is added once, after the
  // loop.
  if (anyProxyDevice) {
    routes.routes.push_back({NotificationRoute::kRouteProxyAgent, 0});
  }
  return routes;
}

NotificationRoutes RelayRegistrationList::RouteToWakeOnLANForwarders(const IPSubnet& subnet) {
  std::vector<std::uint64_t> forwarders;
  {
    const auto maps = maps_.Lock();
    for (const auto& [computerID, entry] : maps->registrations) {
      if (entry.isWakeOnLANForwarder && entry.rare != nullptr && entry.rare->subnet.has_value() &&
          entry.rare->subnet->Address() == subnet.Address() &&
          entry.rare->subnet->PrefixLength() == subnet.PrefixLength() &&
          IsCurrent(entry.registrationTime)) {
        forwarders.push_back(computerID);
      }
    }
  }
  // Routed after the block has released the lock, since Classify takes the same lock itself.
  return ClassifyEach(forwarders);
}

std::vector<RegistrationEntry> RelayRegistrationList::CurrentRegistrationEntries() {
  std::vector<RegistrationEntry> current;
  const auto maps = maps_.Lock();
  for (const auto& [computerID, entry] : maps->registrations) {
    if (IsCurrent(entry.registrationTime)) {
      // Built by EntryOf, so the client version and MAC address are not filled in.
      current.push_back(EntryOf(computerID, entry));
    }
  }
  return current;
}

// Also finds a registration that is no longer current, unlike GetAddress. `entry` is left as it
// was when the computer is unknown.
bool RelayRegistrationList::GetRegistration(std::uint64_t computerID, RegistrationEntry& entry) {
  const auto maps = maps_.Lock();
  const Kept* found = FindEntry(maps->registrations, computerID, false);
  if (found == nullptr) {
    return false;
  }
  entry = EntryOf(computerID, *found);
  return true;
}

bool RelayRegistrationList::GetAddress(std::uint64_t computerID, IPAddress& address) {
  Version relayVersion;
  return GetAddressAndRelayVersion(computerID, address, relayVersion);
}

RelayRegistrationList::AddressKey RelayRegistrationList::KeyOf(const IPAddress& address) {
  IPAddress unmapped = address;
  unmapped.UnmapIPv4();
  AddressKey key = unmapped.AddressBytes();
  if (!unmapped.IsIPv6()) {
    // As the IPv4-mapped IPv6 address, which no IPv6 key is once unmapped.
    key[10] = 0xFF;
    key[11] = 0xFF;
  }
  return key;
}

// Starts from an empty index, so it can follow any bulk change, once `registrations` has its final
// content.
void RelayRegistrationList::IndexAddresses(Maps& maps) {
  maps.byAddress.clear();
  for (const auto& [computerID, entry] : maps.registrations) {
    maps.byAddress.emplace(KeyOf(entry.ipAddress), computerID);
  }
}

// Several computers can register from one address, so the pair with this ID is looked for among
// those of the key; the others must stay.
void RelayRegistrationList::UnindexAddress(Maps& maps, std::uint64_t computerID) {
  const auto found = maps.registrations.find(computerID);
  if (found == maps.registrations.end()) {
    return;
  }
  const auto [first, last] = maps.byAddress.equal_range(KeyOf(found->second.ipAddress));
  for (auto pair = first; pair != last; ++pair) {
    if (pair->second == computerID) {
      maps.byAddress.erase(pair);
      return;
    }
  }
}

bool RelayRegistrationList::IsCurrentAddress(const IPAddress& address) {
  IPAddress wanted = address;
  wanted.UnmapIPv4();
  const auto maps = maps_.Lock();
  const auto [first, last] = maps->byAddress.equal_range(KeyOf(wanted));
  for (auto pair = first; pair != last; ++pair) {
    // The index also holds outdated registrations, so each candidate is checked; a current one may
    // still follow.
    const Kept* entry = FindEntry(maps->registrations, pair->second, true);
    if (entry == nullptr) {
      continue;
    }
    IPAddress registered = entry->ipAddress;
    registered.UnmapIPv4();
    if (registered == wanted) {
      return true;
    }
  }
  return false;
}

// Answers only for a current registration and leaves both outputs alone otherwise. A computer kept
// without a rare part reports relay version 0.0.0.0.
bool RelayRegistrationList::GetAddressAndRelayVersion(std::uint64_t computerID, IPAddress& address,
                                                      Version& relayVersion) {
  const auto maps = maps_.Lock();
  const Kept* found = FindEntry(maps->registrations, computerID, true);
  if (found == nullptr) {
    return false;
  }
  address = found->ipAddress;
  relayVersion = found->rare != nullptr ? found->rare->relayVersion : Version();
  return true;
}

// There is no server URL to give for any argument; the text passed in stays unchanged.
bool RelayRegistrationList::GetServerURL(std::uint8_t, CopiedUString<UTF8>&) { return false; }

void RelayRegistrationList::GetReplicationServers(ReplicationServerList&) {
  RaiseRequirementFailure(kSourcePath, 536, "false");
}
