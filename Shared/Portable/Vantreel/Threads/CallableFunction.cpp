#include "Shared/Portable/Vantreel/Threads/CallableFunction.h"

#include <stdexcept>

#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Text/FormatText.h"

void CallableFunction::Run() {
  try {
    if (!function_) {
      throw std::runtime_error("call to empty boost::function");
    }
    function_();
  } catch (...) {
    // The boundary of a thread body: nothing above this catches.
    FoundationLog::Write(kCriticalChannel,
                         FormatText("Thread function failed: {error}", DescribeCurrentException()));
  }
}
