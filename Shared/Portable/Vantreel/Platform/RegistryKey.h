#pragma once
#include <cstdint>
#include <memory>
#include <utility>

// Registry keys as the relay's settings code addresses them: a root (hive), a key path whose
// components are separated by "\", and named values of a type. The registry itself is the hive
// files (RegistryKeys.h).

// The roots the relay uses.
enum class RegistryRoot : std::uint32_t {
  kCurrentUser = 0x80000001,
  kLocalMachine = 0x80000002,
};

// Access masks of an open.
inline constexpr std::uint32_t kRegistryQueryValue = 0x0001;
inline constexpr std::uint32_t kRegistryRead = 0x20019;
inline constexpr std::uint32_t kRegistryAllAccess = 0xF003F;

// Value types.
inline constexpr std::uint32_t kRegistryString = 1;  // REG_SZ: UTF-16LE text
inline constexpr std::uint32_t kRegistryExpandString = 2;
inline constexpr std::uint32_t kRegistryBinary = 3;
inline constexpr std::uint32_t kRegistryDWord = 4;
inline constexpr std::uint32_t kRegistryMultiString = 7;
inline constexpr std::uint32_t kRegistryQWord = 11;

// The sole owner of one open key (empty when null); destroying or replacing it closes the key.
// Moved, never copied. Threads: one thread at a time.
class RegistryKey {
 public:
  // What a registry layer keeps for one open key; the layer that opened the key makes the subclass
  // and is the only one that looks inside. Its destructor closes the key.
  class OpenKey {
   public:
    virtual ~OpenKey() = default;
  };

  RegistryKey() noexcept = default;
  explicit RegistryKey(std::unique_ptr<OpenKey> key) noexcept : key_(std::move(key)) {}

  OpenKey* Get() const noexcept { return key_.get(); }
  bool IsEmpty() const noexcept { return key_ == nullptr; }
  // Closes the key now.
  void Reset() noexcept { key_.reset(); }

 private:
  std::unique_ptr<OpenKey> key_;
};
