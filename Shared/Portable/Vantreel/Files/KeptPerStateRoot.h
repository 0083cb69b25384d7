#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "Shared/Portable/Vantreel/Files/MachineStateRoot.h"

// A value read from the deployment's files (a certificate file a setting names) and kept for the
// machine state root it was read under (MachineStateRoot): a use under another root (a test's own)
// reads that root's value, and a failed read keeps nothing, so the next use reads again. The relay
// has one root, so it reads once. Made once per process and never destroyed by its users.
// Threads: any thread; one lock serialises the reads and hands out the value, which is immutable.
template <class T>
class KeptPerStateRoot {
 public:
  // The value kept for the current root, else what `read` answers (a std::shared_ptr<const T>);
  // what `read` raises passes through and nothing is kept.
  template <class Read>
  std::shared_ptr<const T> Get(Read read) {
    std::string root = MachineStateRoot().Text().StdString();
    const std::lock_guard<std::mutex> hold(lock_);
    if (!value_ || root_ != root) {
      value_.reset();
      value_ = read();
      root_ = std::move(root);
    }
    return value_;
  }

 private:
  std::mutex lock_;
  std::string root_;                 // guarded by lock_
  std::shared_ptr<const T> value_;  // guarded by lock_
};
