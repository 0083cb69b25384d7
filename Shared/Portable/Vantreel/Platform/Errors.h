#pragma once
#include "Shared/Portable/Vantreel/Text/DebuggableException.h"

// Failures of the platform layer. A failing system call raises Windows::Error
// (Exceptions/WindowsError.h) with its errno: a child process that cannot be started (2 for a
// missing program), a library that cannot be loaded (ELIBACC, 79), a registry key that cannot be
// opened (2 when missing), and data protection: EBADMSG (74) for a protected blob that is damaged,
// of another version, protected with other entropy or under another machine key, and for a
// machine key file of the wrong length.

namespace Windows {
// A registry string value holds no bytes at all (its message is the class name).
class RegistryValueIsEmpty : public DebuggableException {};
// A registry value read as a string is of another type than REG_SZ (its message is the class name).
class WrongRegistryType : public DebuggableException {};
}  // namespace Windows

// A loaded library could not be released (dlclose failed).
class FreeLibraryFailed : public DebuggableException {};
