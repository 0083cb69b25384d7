/*
 * Hands registry callers the installed layer, or a static object that forwards to the hive
 * functions while the pointer is null. The pointer does not own its layer, so replacing one
 * deletes nothing.
 */
#include "Shared/Portable/Vantreel/Platform/RegistryAccess.h"

#include <atomic>
#include <cerrno>

#include "Shared/Portable/Vantreel/Platform/RegistryKeys.h"

namespace {

// The hive files.
class HiveRegistry : public RegistryAccess {
 public:
  RegistryKey OpenKey(RegistryRoot root, UText<UTF8> path, std::uint32_t access) override {
    return RegistryOpenKeyChecked(root, path, access);
  }
  RegistryValueInfo QueryValue(const RegistryKey& key, UText<UTF8> name, void* buffer,
                               std::uint32_t bufferBytes) override {
    return RegistryQueryValueInfo(key, name, buffer, bufferBytes);
  }
};

HiveRegistry hiveRegistry;
std::atomic<RegistryAccess*> installed{nullptr};

}  // namespace

RegistryAccess& CurrentRegistryAccess() noexcept {
  // Pairs with the release half of the exchange below: a thread that sees a new pointer also sees
  // the finished object behind it.
  RegistryAccess* const access = installed.load(std::memory_order_acquire);
  return access != nullptr ? *access : hiveRegistry;
}

RegistryAccess* InstallRegistryAccess(RegistryAccess* access) noexcept {
  return installed.exchange(access, std::memory_order_acq_rel);
}
