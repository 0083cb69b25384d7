/*
 * Checks how a thread's name appears in its description, on its own and in the kernel. Names
 * belong to the calling thread, so each test sets and reads them inside a function run on a new
 * thread, copies the results into its own strings and compares them after that thread has been
 * joined. The expected system id has to be taken on that same thread too.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "Shared/Portable/Vantreel/Threads/CallableFunction.h"
#include "Shared/Portable/Vantreel/Threads/Thread.h"
#include "Shared/Portable/Vantreel/Threads/ThreadName.h"

namespace {

// Runs the function on a fresh thread of the relay and waits for it.
void OnNewThread(std::function<void()> function) {
  CallableFunction body(std::move(function));
  // Declared after the body and so destroyed before it: the join is over before the function the
  // thread runs goes away.
  const Thread thread(body);
}

std::string SystemId() { return std::to_string(syscall(SYS_gettid)); }

std::string KernelName() {
  // The calling thread's own entry, so this must run on the thread whose name is wanted.
  std::ifstream comm("/proc/self/task/" + SystemId() + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(ThreadNameTest, NamedThreadIsDescribedByNameAndId) {
  std::string description;
  std::string expected;
  std::string name;
  OnNewThread([&] {
    NameCurrentThread("GatherMain");
    description = CurrentThreadDescription().Text().StdString();
    expected = "GatherMain (" + SystemId() + ")";
    name = CurrentThreadName().Text().StdString();
  });
  EXPECT_EQ(description, expected);
  EXPECT_EQ(name, "GatherMain");
}

TEST(ThreadNameTest, UnnamedThreadIsDescribedByItsIdAlone) {
  std::string description;
  std::string expected;
  bool nameIsEmpty = false;
  OnNewThread([&] {
    description = CurrentThreadDescription().Text().StdString();
    expected = SystemId();
    nameIsEmpty = CurrentThreadName().IsEmpty();
  });
  EXPECT_EQ(description, expected);
  EXPECT_TRUE(nameIsEmpty);
}

TEST(ThreadNameTest, KernelKeepsFifteenBytesWhileTheDescriptionKeepsAll) {
  std::string description;
  std::string expected;
  std::string kernelName;
  OnNewThread([&] {
    NameCurrentThread("EDRRelayThread0A");
    description = CurrentThreadDescription().Text().StdString();
    expected = "EDRRelayThread0A (" + SystemId() + ")";
    kernelName = KernelName();
  });
  EXPECT_EQ(description, expected);
  // The name has 16 characters; the kernel's 16-byte field includes the closing null, so the final
  // A is lost.
  EXPECT_EQ(kernelName, "EDRRelayThread0");
}

TEST(ThreadNameTest, LaterNameReplacesTheEarlierOne) {
  std::string renamed;
  std::string cleared;
  std::string id;
  OnNewThread([&] {
    NameCurrentThread("First");
    NameCurrentThread("Second");
    renamed = CurrentThreadDescription().Text().StdString();
    // A null name removes the current one, which leaves the bare id as the description.
    SetCurrentThreadName(nullptr);
    cleared = CurrentThreadDescription().Text().StdString();
    id = SystemId();
  });
  EXPECT_EQ(renamed, "Second (" + id + ")");
  EXPECT_EQ(cleared, id);
}

}  // namespace
