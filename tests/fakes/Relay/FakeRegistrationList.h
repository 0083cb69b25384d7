/*
 * Answers registration queries from one map of entries keyed by computer ID, which tests fill and
 * change while the code under test reads it. Put, PutBelow and PutEach write entries, and Remove
 * erases them. The queries fall into two kinds: Contains and FilterUnregisteredComputers ask only
 * whether an entry exists, while the other answered ones also require it to be current. Results
 * are copied out under the lock, so an answer can be outdated as soon as it is returned.
 */
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Relay/ClientRegister/ClientRegistrationList.h"
#include "Relay/ClientRegister/ReplicationServerList.h"

// A registration list held in memory for the notification and mailbox tests: each computer has an
// address, is current or expired, and may be reached through a child relay (Classify gives that
// relay's route; the others are reached directly while current). Only what notifications and
// mailboxes ask is answered; anything else raises
// std::logic_error so that a test that reaches it fails loudly. Threads: any (one lock).
class FakeRegistrationList : public ClientRegistrationList {
 public:
  // No override here reads the day given to the base: an entry expires only when a test puts it
  // again with `current` false.
  FakeRegistrationList() : ClientRegistrationList(kMicrosecondsPerDay) {}

  // Replaces the whole entry, so putting a computer that was below a relay makes it direct again.
  void Put(std::uint64_t computerID, const char* address, bool current = true) {
    std::lock_guard<std::mutex> hold(lock_);
    entries_.insert_or_assign(computerID,
                              Entry{IPAddress(UText<UTF8>(address)), current, std::nullopt});
  }
  // A current computer registered through the child relay `relayID`.
  void PutBelow(std::uint64_t computerID, std::uint64_t relayID, const char* address) {
    // `relayID` is stored as given; it needs no entry of its own.
    std::lock_guard<std::mutex> hold(lock_);
    entries_.insert_or_assign(computerID, Entry{IPAddress(UText<UTF8>(address)), true, relayID});
  }
  // Registers a computer at each address, the IDs counting up from `firstID`; answers the IDs.
  std::vector<std::uint64_t> PutEach(std::uint64_t firstID,
                                     const std::vector<std::string>& addresses) {
    std::vector<std::uint64_t> computerIDs;
    for (const std::string& address : addresses) {
      // The ID is computed before the vector grows: from 100, three addresses get 100, 101 and
      // 102.
      computerIDs.push_back(firstID + computerIDs.size());
      // Put takes the lock for each address, so this method must not hold it, and another thread
      // may see only some of the computers.
      Put(computerIDs.back(), address.c_str());
    }
    return computerIDs;
  }
  void Remove(std::uint64_t computerID) override {
    std::lock_guard<std::mutex> hold(lock_);
    entries_.erase(computerID);
  }

  // True for an expired computer too, unlike IsRegisteredComputer.
  bool Contains(std::uint64_t computerID) override {
    std::lock_guard<std::mutex> hold(lock_);
    return entries_.contains(computerID);
  }
  bool IsRegisteredComputer(std::uint64_t computerID) override {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = entries_.find(computerID);
    return found != entries_.end() && found->second.current;
  }
  std::vector<std::uint64_t> FilterUnregisteredComputers(
      const std::vector<std::uint64_t>& computerIDs) override {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::uint64_t> unregistered;
    for (const std::uint64_t computerID : computerIDs) {
      // An expired computer still has an entry and is left out; unknown IDs keep their order and
      // duplicates.
      if (!entries_.contains(computerID)) {
        unregistered.push_back(computerID);
      }
    }
    return unregistered;
  }
  // On false, `address` is left untouched.
  bool GetAddress(std::uint64_t computerID, IPAddress& address) override {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = entries_.find(computerID);
    if (found == entries_.end() || !found->second.current) {
      return false;
    }
    address = found->second.address;
    return true;
  }

  bool IsCurrentAddress(const IPAddress& address) override {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& [computerID, entry] : entries_) {
      // An expired entry does not hide a current one at the same address; the scan goes on.
      if (entry.current && entry.address == address) {
        return true;
      }
    }
    return false;
  }

  std::uint32_t GetServerID() override { throw Unused(); }
  std::uint64_t Register(const RegistrationRequest&, const IPAddress&) override { throw Unused(); }
  std::uint32_t CountChildren(std::uint64_t) override { throw Unused(); }
  std::uint32_t CountChildRelays(std::uint64_t) override { throw Unused(); }
  bool IsRelay(std::uint64_t) override { throw Unused(); }
  bool IsChildOf(std::uint64_t, std::uint64_t) override { throw Unused(); }
  // In ascending ID order, the map's own, with computers below a relay included.
  std::vector<std::uint64_t> CurrentRegistrations() override {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::uint64_t> current;
    for (const auto& [computerID, entry] : entries_) {
      if (entry.current) {
        current.push_back(computerID);
      }
    }
    return current;
  }
  // The set drops duplicates: asked for 5, 5 and 9 with 9 expired, it gives only 5.
  std::set<std::uint64_t> FilterCurrentRegistrations(
      const std::vector<std::uint64_t>& computerIDs) override {
    std::lock_guard<std::mutex> hold(lock_);
    std::set<std::uint64_t> current;
    for (const std::uint64_t computerID : computerIDs) {
      const auto found = entries_.find(computerID);
      if (found != entries_.end() && found->second.current) {
        current.insert(computerID);
      }
    }
    return current;
  }
  NotificationRoute Classify(std::uint64_t computerID) override {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = entries_.find(computerID);
    // An unknown computer and an expired one get the same default route.
    if (found == entries_.end() || !found->second.current) {
      return NotificationRoute{};
    }
    // After PutBelow(7, 3, ...), computer 7 gives a child relay route carrying 3, the relay's ID;
    // after Put(7, ...) it gives a direct route carrying 7.
    if (found->second.relay.has_value()) {
      return NotificationRoute{NotificationRoute::kRouteChildRelay, *found->second.relay};
    }
    return NotificationRoute{NotificationRoute::kRouteDirect, computerID};
  }
  NotificationRoutes RouteToAll() override { throw Unused(); }
  NotificationRoutes RouteToWakeOnLANForwarders(const IPSubnet&) override { throw Unused(); }
  std::vector<RegistrationEntry> CurrentRegistrationEntries() override { throw Unused(); }
  bool GetRegistration(std::uint64_t, RegistrationEntry&) override { throw Unused(); }
  bool GetAddressAndRelayVersion(std::uint64_t, IPAddress&, Version&) override { throw Unused(); }
  bool GetServerURL(std::uint8_t, CopiedUString<UTF8>&) override { throw Unused(); }
  void GetReplicationServers(ReplicationServerList&) override { throw Unused(); }

 private:
  struct Entry {
    IPAddress address;
    bool current;
    // Empty for a computer reached directly.
    std::optional<std::uint64_t> relay;
  };
  static std::logic_error Unused() { return std::logic_error("not asked by client notifications"); }

  // Not recursive: a method holding it must not call another that locks.
  std::mutex lock_;
  std::map<std::uint64_t, Entry> entries_;
};
