/*
 * Installs a new-handler that throws, so operator new ends its retry loop with MemoryFullError.
 */
#include "Shared/Portable/Vantreel/Service/OutOfMemoryHandler.h"

#include <new>

#include "Shared/Portable/Vantreel/Service/Errors.h"

namespace {

[[noreturn]] void RaiseMemoryFull() { throw MemoryFullError(); }

}  // namespace

void InstallOutOfMemoryHandler() { std::set_new_handler(&RaiseMemoryFull); }
