/*
 * Stands in for the action-site masthead with four values kept in memory. Setters on the test's
 * side and getters on the side of the code under test take the same mutex, so a read sees a whole
 * value, old or new. Each call locks by itself: a reader may see one setter's change before the
 * next one's.
 */
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

#include "Relay/Interfaces/ActionSiteMasthead.h"

// An action-site masthead whose values a test sets (under a lock: request threads read them).
class FakeActionSiteMasthead : public ActionSiteMasthead {
 public:
  explicit FakeActionSiteMasthead(std::string gatherURL = "") : gatherURL_(std::move(gatherURL)) {}

  // Reads nothing: the values stay as the test set them.
  void Load() override {}
  CopiedUString<UTF8> GetGatherURL() override {
    const std::lock_guard<std::mutex> hold(lock_);
    // The result is built before the guard is released, so the string is read under the lock.
    return CopiedUString<UTF8>(gatherURL_);
  }
  std::uint32_t SerialNumber() override {
    const std::lock_guard<std::mutex> hold(lock_);
    return serialNumber_;
  }
  CopiedUString<UTF8> MinimumSupportedRelayLevel() override {
    const std::lock_guard<std::mutex> hold(lock_);
    return CopiedUString<UTF8>(minimumRelayLevel_);
  }

  bool UseCurrentClientCertificate() override {
    const std::lock_guard<std::mutex> hold(lock_);
    return useCurrentClientCertificate_;
  }

  void SetGatherURL(std::string url) {
    const std::lock_guard<std::mutex> hold(lock_);
    // The parameter is the caller's own copy, made before the lock is taken; only the move happens
    // under it.
    gatherURL_ = std::move(url);
  }
  void SetSerialNumber(std::uint32_t number) {
    const std::lock_guard<std::mutex> hold(lock_);
    serialNumber_ = number;
  }
  void SetUseCurrentClientCertificate(bool current) {
    const std::lock_guard<std::mutex> hold(lock_);
    useCurrentClientCertificate_ = current;
  }
  void SetMinimumRelayLevel(std::string level) {
    const std::lock_guard<std::mutex> hold(lock_);
    minimumRelayLevel_ = std::move(level);
  }

 private:
  // Guards the four values below; a new getter or setter has to take it too.
  std::mutex lock_;
  std::string gatherURL_;
  std::uint32_t serialNumber_ = 0;
  std::string minimumRelayLevel_;
  bool useCurrentClientCertificate_ = true;
};
