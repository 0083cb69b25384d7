/*
 * Describes the calling thread, so a writer must call it while formatting, not later from the
 * batch thread.
 */
#include "Shared/Portable/Vantreel/Logging/LogWriter.h"

#include "Shared/Portable/Vantreel/Text/FormatText.h"
#include "Shared/Portable/Vantreel/Threads/ThreadName.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

CopiedUString<UTF8> LogThreadDescription() {
  return FormatText("{name} ({id})", CurrentThreadName(), FormatDecimal<UInt32>(CurrentThreadId()));
}
