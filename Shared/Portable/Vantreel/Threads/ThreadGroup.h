#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "Shared/Portable/Vantreel/Threads/Callable.h"
#include "Shared/Portable/Vantreel/Threads/Thread.h"

// A list of started threads with their bodies, for work that runs on many short-lived threads (the
// server's request threads, download transfers). Threads of a group get 256 KiB stacks. Finished
// threads stay in the list until ReapFinished or JoinAll; the destructor joins every thread, so the
// owner must first make them end. Ownership: the group owns the bodies and deletes each when its
// entry goes. Threads: used by its owning thread only; nothing is locked.
class ThreadGroup {
 public:
  static constexpr std::size_t kStackBytes = 256 * 1024;

  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  // JoinAll.
  ~ThreadGroup();

  // Starts a thread running the body and appends it to the list. When the thread cannot start,
  // the body is deleted, the list is unchanged and WindowsPlatform::ThreadError reaches the caller.
  void Add(std::unique_ptr<Callable<>> body);
  // ReapFinished, then Add of a CallableFunction holding the function (which logs what it throws).
  void RunFunction(std::function<void()> function);
  // Removes (and releases) every thread that has ended, wherever it stands, keeping the order of
  // the others, and deletes their bodies.
  void ReapFinished();
  // Waits without limit for every thread in list order, then empties the list.
  void JoinAll();
  // Threads in the list, finished ones not yet reaped included.
  std::size_t Count() const noexcept { return entries_.size(); }

 private:
  struct Entry {
    NativeThreadHandle thread;
    std::unique_ptr<Callable<>> body;
  };

  std::vector<Entry> entries_;
};
