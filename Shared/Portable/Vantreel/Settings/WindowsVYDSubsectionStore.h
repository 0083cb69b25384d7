#pragma once
#include "Shared/Portable/Vantreel/Platform/RegistryKey.h"
#include "Shared/Portable/Vantreel/Settings/SubsectionStore.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

namespace WindowsPlatform {

// A plain registry key as a SubsectionStore: each setting is a value of the key, text as REG_SZ,
// 32-bit numbers and booleans as REG_DWORD (non-zero is true), 64-bit numbers as an 8-byte
// REG_BINARY (a negative one as its 64 bits), paths as REG_SZ. Nothing is dated or protected:
// SetString and SetStringRaw are the same write.
class WindowsVYDSubsectionStore : public SubsectionStore {
 public:
  WindowsVYDSubsectionStore(RegistryRoot hive, UText<UTF8> keyPath);

  CopiedUString<UTF8> GetString(UText<UTF8> name, bool& found, bool* flag) override;
  bool SetString(UText<UTF8> name, UText<UTF8> text) override;
  bool SetStringRaw(UText<UTF8> name, UText<UTF8> text) override;
  std::uint32_t GetNumber(UText<UTF8> name, bool& found) override;
  bool SetNumber(UText<UTF8> name, std::uint32_t value) override;
  // An 8-byte REG_BINARY; with kAcceptDWORD, else a REG_DWORD (zero-extended).
  std::uint64_t GetNumber64(UText<UTF8> name, bool& found, std::uint32_t flags) override;
  bool SetNumber64(UText<UTF8> name, std::uint64_t value) override;
  std::int64_t GetSignedNumber64(UText<UTF8> name, bool& found, std::uint32_t flags) override;
  bool SetSignedNumber64(UText<UTF8> name, std::int64_t value) override;
  bool GetBool(UText<UTF8> name, bool& found) override;
  bool SetBool(UText<UTF8> name, bool value) override;
  FileLocation GetPath(UText<UTF8> name, bool& found) override;
  bool SetPath(UText<UTF8> name, const FileLocation& path) override;
  bool Flush() override { return true; }
  bool FlushSetting(UText<UTF8>) override { return true; }

 private:
  RegistryRoot hive_;
  CopiedUString<UTF8> keyPath_;
};

}  // namespace WindowsPlatform
