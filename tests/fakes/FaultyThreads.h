#pragma once

// A refused thread start, injected at the system call. A test binary that links
// relay_test_faulty_threads has the linker send the calls of pthread_create made by its own object
// code (the relay's Thread and ThreadGroup) through FaultyThreads.cpp; std::thread, whose start is
// in libstdc++, is never refused. The guard arms the fault when it is made and disarms what is left
// of it when it goes, also when the test fails on the way. One guard at a time: a second while the
// first lives raises TestFixtureError. Unarmed, a start costs one atomic load more.

// The next thread start, on any thread, fails with `errorNumber` as if the system had refused it;
// the starts after it succeed.
class RefusedThreadStart {
 public:
  explicit RefusedThreadStart(int errorNumber);
  ~RefusedThreadStart();
  RefusedThreadStart(const RefusedThreadStart&) = delete;
  RefusedThreadStart& operator=(const RefusedThreadStart&) = delete;
};
