/*
 * Makes one pthread_create fail with a chosen error number by standing between the binary's own
 * calls and the system's: a living RefusedThreadStart puts the number in an atomic, and the next
 * start takes it out.
 */
#include "tests/fakes/FaultyThreads.h"

#include <pthread.h>

#include <atomic>

#include "tests/fakes/Errors.h"

// The original, which the linker names __real_pthread_create in a binary linked with
// --wrap=pthread_create.
extern "C" int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                     void* (*main)(void*), void* argument);

namespace {

constinit std::atomic<bool> guarded{false};
constinit std::atomic<int> refusal{0};  // the error number of the next start, or 0

}  // namespace

extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                     void* (*main)(void*), void* argument) {
  if (refusal.load(std::memory_order_acquire) != 0) {
    // The exchange gives the error to one start alone: of two threads that both loaded it above,
    // the second gets 0 here and starts normally.
    if (const int errorNumber = refusal.exchange(0)) {
      return errorNumber;
    }
  }
  return __real_pthread_create(thread, attributes, main, argument);
}

RefusedThreadStart::RefusedThreadStart(int errorNumber) {
  if (guarded.exchange(true)) {
    throw TestFixtureError("a guard of RefusedThreadStart is armed already");
  }
  refusal.store(errorNumber, std::memory_order_release);
}

RefusedThreadStart::~RefusedThreadStart() {
  refusal.store(0, std::memory_order_release);
  guarded.store(false);
}
