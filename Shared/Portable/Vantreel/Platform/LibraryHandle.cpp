/*
 * Loads a shared library, looks up its symbols and closes it. A failed load or close raises from
 * the free functions, while an owning handle closes through a path that swallows the close
 * failure, so its destructor and move assignment can be noexcept.
 */
#include "Shared/Portable/Vantreel/Platform/LibraryHandle.h"

#include <dlfcn.h>

#include <cerrno>

#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Platform/Errors.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"

LibraryHandle& LibraryHandle::operator=(LibraryHandle&& other) noexcept {
  if (this != &other) {
    ReleaseQuietly();
    module_ = other.Release();
  }
  return *this;
}

LibraryHandle::~LibraryHandle() { ReleaseQuietly(); }

void* LibraryHandle::Release() noexcept {
  void* const module = module_;
  // Cleared before dlclose runs, so a close that fails is not tried again by the destructor.
  module_ = nullptr;
  return module;
}

void LibraryHandle::ReleaseQuietly() noexcept {
  try {
    FreeLibraryChecked(Release());
  } catch (const FreeLibraryFailed&) {
  }
}

LibraryHandle LoadLibraryChecked(UText<UTF8> name) {
  AutoUString<UTF8> text(name);
  // dlopen reads its path up to a NUL, so the text is given one.
  const AutoUString<UTF8> path = text.MakeNulTerminated();
  void* const module = dlopen(path.begin(), RTLD_NOW);
  if (module == nullptr) {
    // Read before any other dl call, which could replace or clear the text of this failure.
    const char* const reason = dlerror();
    if (FoundationLog::IsEnabled(kDebugChannel)) {
      FoundationLog::Write(kDebugChannel, ConcatenateText("LoadLibraryChecked: ", reason));
    }
    throw Windows::Error(ELIBACC);
  }
  return LibraryHandle(module);
}

void FreeLibraryChecked(void* module) {
  if (module != nullptr && dlclose(module) != 0) {
    throw FreeLibraryFailed();
  }
}

void* GetProcAddressOrNull(void* module, const char* name) noexcept { return dlsym(module, name); }
