#pragma once
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tests/fakes/Errors.h"

// Takes the file-access overrides (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH) out of the calling
// thread's effective capabilities while it lives, so that a test run as root meets file modes as
// any other account does (a file of mode 0444 refuses to be opened for writing), and puts them
// back when it goes. Only the calling thread is affected; capabilities are per thread. Without
// the capabilities (a test not run as root) it changes nothing. Raises TestFixtureError when the
// capabilities cannot be read or set.
class WithoutFileAccessOverride {
 public:
  WithoutFileAccessOverride() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) {
      throw TestFixtureError("capget failed");
    }
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    if (::syscall(SYS_capset, &header_, lowered) != 0) {
      throw TestFixtureError("capset failed");
    }
  }
  ~WithoutFileAccessOverride() { ::syscall(SYS_capset, &header_, saved_); }
  WithoutFileAccessOverride(const WithoutFileAccessOverride&) = delete;
  WithoutFileAccessOverride& operator=(const WithoutFileAccessOverride&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
};
