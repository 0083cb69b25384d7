#pragma once
#include <cstdint>
#include <functional>
#include <stdexcept>

#include "Shared/Portable/Vantreel/Files/WriteRoom.h"

// The refusal of a BudgetRoom made without one of its own.
class RoomRefusedForTest : public std::runtime_error {
 public:
  RoomRefusedForTest() : std::runtime_error("the room refused the block") {}
};

// A room of `bytes`: it takes each block that still fits and refuses the first that does not, and
// every later one, by calling `refuse` (which raises; RoomRefusedForTest by default). It counts
// what it took and how often it was asked, so a test sees where a writer asks.
class BudgetRoom : public WriteRoom {
 public:
  explicit BudgetRoom(std::uint64_t bytes, std::function<void()> refuse = [] {
    throw RoomRefusedForTest();
  }) : left_(bytes), refuse_(std::move(refuse)) {}

  void Take(std::uint64_t bytes) override {
    ++asks_;
    if (refused_ || bytes > left_) {
      refused_ = true;
      refuse_();
      return;
    }
    left_ -= bytes;
    taken_ += bytes;
  }
  std::uint64_t Taken() const noexcept { return taken_; }
  std::uint64_t Asks() const noexcept { return asks_; }

 private:
  std::uint64_t left_;
  std::function<void()> refuse_;
  std::uint64_t taken_ = 0;
  std::uint64_t asks_ = 0;
  bool refused_ = false;
};
