/*
 * Pairs each thread handle with the body it runs, so that a body is deleted only after its thread
 * was joined. RunFunction reaps before it adds, which keeps finished threads from piling up
 * between calls.
 */
#include "Shared/Portable/Vantreel/Threads/ThreadGroup.h"

#include <algorithm>
#include <utility>

#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Text/FormatText.h"
#include "Shared/Portable/Vantreel/Threads/CallableFunction.h"
#include "Shared/Portable/Vantreel/Threads/Errors.h"

ThreadGroup::~ThreadGroup() {
  for (Entry& entry : entries_) {
    // Caught per entry, so one failed join does not keep the remaining threads from being joined.
    try {
      JoinThread(entry.thread);
    } catch (const Windows::Error& error) {
      // Only a thread of the group destroying the group itself gets here; it cannot wait for
      // itself.
      FoundationLog::Write(
          kCriticalChannel,
          FormatText("A thread group could not join a thread: {error}", error.Message()));
    }
  }
}

void ThreadGroup::Add(std::unique_ptr<Callable<>> body) {
  entries_.reserve(entries_.size() + 1);  // so that the append below cannot fail
  const NativeThreadHandle thread = CreateThreadForCallable(*body, kStackBytes);
  // Only the unique_ptr moves; the body keeps its heap address, which the running thread uses.
  entries_.push_back(Entry{thread, std::move(body)});
}

void ThreadGroup::RunFunction(std::function<void()> function) {
  ReapFinished();
  Add(std::make_unique<CallableFunction>(std::move(function)));
}

void ThreadGroup::ReapFinished() {
  // remove_if tests each entry exactly once, which matters because a successful try spends the
  // handle.
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [](const Entry& entry) { return TryJoinThread(entry.thread); }),
                 entries_.end());
}

void ThreadGroup::JoinAll() {
  for (Entry& entry : entries_) {
    JoinThread(entry.thread);
    // If a later join raises, the destructor passes over the entries already joined.
    entry.thread = kNoThread;
  }
  entries_.clear();
}
