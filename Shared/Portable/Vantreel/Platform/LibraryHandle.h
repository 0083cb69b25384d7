#pragma once
#include "Shared/Portable/Vantreel/Text/UText.h"

// Shared libraries loaded at run time (dlopen, dlsym, dlclose). Threads: any thread; a handle
// belongs to one owner.

// The sole owner of one loaded library (null when empty); its end releases the library and drops
// FreeLibraryFailed. Moved, never copied.
class LibraryHandle {
 public:
  LibraryHandle() noexcept = default;
  explicit LibraryHandle(void* module) noexcept : module_(module) {}
  LibraryHandle(LibraryHandle&& other) noexcept : module_(other.Release()) {}
  LibraryHandle& operator=(LibraryHandle&& other) noexcept;
  LibraryHandle(const LibraryHandle&) = delete;
  LibraryHandle& operator=(const LibraryHandle&) = delete;
  ~LibraryHandle();

  void* Get() const noexcept { return module_; }
  bool IsEmpty() const noexcept { return module_ == nullptr; }
  void* Release() noexcept;

 private:
  void ReleaseQuietly() noexcept;

  void* module_ = nullptr;
};

// Loads the library (a file name is searched for as the dynamic loader does; RTLD_NOW, so missing
// symbols fail here). A failure writes the loader's text on the debug channel (FoundationLog) and
// raises Windows::Error with ELIBACC (79).
LibraryHandle LoadLibraryChecked(UText<UTF8> name);
// Releases a library; null does nothing; a failing dlclose raises FreeLibraryFailed.
void FreeLibraryChecked(void* module);
// The address of an exported symbol, or null when there is none.
void* GetProcAddressOrNull(void* module, const char* name) noexcept;
