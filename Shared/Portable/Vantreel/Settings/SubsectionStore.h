#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Typed access to the named settings of one section: the client settings section "Client"
// (ClientSettings, VYDSubsectionSettings.h: each setting a dated key, values stored as text) or a
// plain registry key (GatherServiceSubsectionStore, WindowsVYDSubsectionStore.h: each setting a
// value of its own type). Getters report absence through `found` and never raise; setters return
// false when the setting could not be stored. Every write is on the disk when it returns, so the
// flushes succeed at once. Threads: any thread; the stores keep no state between calls.
class SubsectionStore {
 public:
  // GetNumber64 flags: take a REG_DWORD when no 8-byte REG_BINARY is stored (plain subsection).
  static constexpr std::uint32_t kAcceptDWORD = 1;
  // GetSignedNumber64 flags: take an unsigned decimal when the signed one fails (client settings),
  // so that a negative number written by SetSignedNumber64 reads back.
  static constexpr std::uint32_t kAcceptUnsigned = 2;

  virtual ~SubsectionStore() = default;

  // The setting's text; empty with `found` false when absent. `flag`, when given, is cleared.
  virtual CopiedUString<UTF8> GetString(UText<UTF8> name, bool& found, bool* flag) = 0;
  // Stores the text; in the client settings dated now and protected for password settings.
  virtual bool SetString(UText<UTF8> name, UText<UTF8> text) = 0;
  // Stores the text as it is: no date, no protection.
  virtual bool SetStringRaw(UText<UTF8> name, UText<UTF8> text) = 0;
  virtual std::uint32_t GetNumber(UText<UTF8> name, bool& found) = 0;
  virtual bool SetNumber(UText<UTF8> name, std::uint32_t value) = 0;
  virtual std::uint64_t GetNumber64(UText<UTF8> name, bool& found, std::uint32_t flags) = 0;
  virtual bool SetNumber64(UText<UTF8> name, std::uint64_t value) = 0;
  virtual std::int64_t GetSignedNumber64(UText<UTF8> name, bool& found, std::uint32_t flags) = 0;
  virtual bool SetSignedNumber64(UText<UTF8> name, std::int64_t value) = 0;
  virtual bool GetBool(UText<UTF8> name, bool& found) = 0;
  virtual bool SetBool(UText<UTF8> name, bool value) = 0;
  // The setting's text as a location (PathSettingLocation, StoragePaths.h); an empty text gives the
  // empty location.
  virtual FileLocation GetPath(UText<UTF8> name, bool& found) = 0;
  virtual bool SetPath(UText<UTF8> name, const FileLocation& path) = 0;
  virtual bool Flush() = 0;
  virtual bool FlushSetting(UText<UTF8> name) = 0;
};
