#include "Shared/Portable/Vantreel/Threads/ThreadExitHandlers.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

struct ExitLists {
  // Recursive: a clean-up that deletes a value may end up registering or withdrawing a slot.
  std::recursive_mutex mutex;
  std::vector<ThreadExitHandler> handlers{&RunThreadLocalCleanups};
  std::vector<Callable<>*> cleanups;
};

// Never destroyed: detached threads may still end while the process exits.
ExitLists& TheExitLists() {
  static ExitLists* lists = new ExitLists;
  return *lists;
}

}  // namespace

void RegisterThreadExitHandler(ThreadExitHandler handler) {
  ExitLists& lists = TheExitLists();
  const std::lock_guard<std::recursive_mutex> lock(lists.mutex);
  lists.handlers.push_back(handler);
}

void RunThreadExitHandlers() {
  std::vector<ThreadExitHandler> handlers;
  {
    ExitLists& lists = TheExitLists();
    const std::lock_guard<std::recursive_mutex> lock(lists.mutex);
    handlers = lists.handlers;
  }
  for (const ThreadExitHandler handler : handlers) {
    handler();
  }
}

void RegisterThreadLocalCleanup(Callable<>& cleanup) {
  ExitLists& lists = TheExitLists();
  const std::lock_guard<std::recursive_mutex> lock(lists.mutex);
  lists.cleanups.push_back(&cleanup);
}

void WithdrawThreadLocalCleanup(Callable<>& cleanup) noexcept {
  ExitLists& lists = TheExitLists();
  const std::lock_guard<std::recursive_mutex> lock(lists.mutex);
  const auto found = std::find(lists.cleanups.begin(), lists.cleanups.end(), &cleanup);
  if (found != lists.cleanups.end()) {
    lists.cleanups.erase(found);
  }
}

void RunThreadLocalCleanups() {
  // The lock is held while the clean-ups run, so that none of them is destroyed meanwhile.
  ExitLists& lists = TheExitLists();
  const std::lock_guard<std::recursive_mutex> lock(lists.mutex);
  for (std::size_t i = 0; i < lists.cleanups.size(); ++i) {
    lists.cleanups[i]->Run();
  }
}
