#include "Shared/Portable/Vantreel/Platform/RegistryAccess.h"

#include <atomic>
#include <cerrno>

#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"

namespace {

class EmptyRegistry : public RegistryAccess {
 public:
  RegistryKey OpenKey(RegistryRoot, UText<UTF8>, std::uint32_t) override {
    throw Windows::Error(ENOENT);
  }
  RegistryValueInfo QueryValue(const RegistryKey&, UText<UTF8>, void*, std::uint32_t) override {
    throw Windows::Error(ENOENT);
  }
};

EmptyRegistry emptyRegistry;
std::atomic<RegistryAccess*> installed{nullptr};

}  // namespace

RegistryAccess& CurrentRegistryAccess() noexcept {
  RegistryAccess* const access = installed.load(std::memory_order_acquire);
  return access != nullptr ? *access : emptyRegistry;
}

RegistryAccess* InstallRegistryAccess(RegistryAccess* access) noexcept {
  return installed.exchange(access, std::memory_order_acq_rel);
}
