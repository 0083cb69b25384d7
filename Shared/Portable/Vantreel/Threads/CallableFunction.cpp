/*
 * Calls the stored function inside RunAtBoundary; the check for an empty one sits inside too, so
 * its exception is also caught.
 */
#include "Shared/Portable/Vantreel/Threads/CallableFunction.h"

#include <stdexcept>

#include "Shared/Portable/Vantreel/Exceptions/RunAtBoundary.h"

void CallableFunction::Run() {
  RunAtBoundary({"Thread function failed: "}, [this] {
    if (!function_) {
      throw std::runtime_error("call to empty boost::function");
    }
    function_();
  });
}
