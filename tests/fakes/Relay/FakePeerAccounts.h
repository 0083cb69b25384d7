#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "Relay/ClientRegister/PeerAccountLookup.h"

// The owner of a loopback peer as a test names it, in place of the kernel's answer and the look at
// this process's sockets: what the answer gives (LoopbackPeerUID when a test's own process plays
// the agent); without an answer the peer has no owner. Threads: any; the answer may change between
// requests.
class FakePeerAccounts : public PeerAccountLookup {
 public:
  using Answer = std::function<std::optional<std::uint32_t>(int socket)>;

  explicit FakePeerAccounts(Answer answer = {}) : answer_(std::move(answer)) {}

  void SetAnswer(Answer answer) {
    const std::lock_guard<std::mutex> hold(lock_);
    answer_ = std::move(answer);
  }
  // Every peer is owned by the account.
  void SetOwner(std::uint32_t uid) {
    SetAnswer([uid](int) { return std::optional<std::uint32_t>(uid); });
  }

  std::optional<std::uint32_t> PeerAccount(int socket) override {
    Answer answer;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      answer = answer_;
    }
    return answer ? answer(socket) : std::nullopt;
  }

 private:
  std::mutex lock_;
  Answer answer_;
};
