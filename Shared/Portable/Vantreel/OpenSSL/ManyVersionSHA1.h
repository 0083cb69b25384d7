#pragma once
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"

// The SHA-1 form of a many-version, by which gather directory requests and the directory-list
// archives name a version: the SHA-1 of its text form (FormatManyVersion, no terminator) as 40
// lower-case hexadecimal digits. The all-zero value gives the digest of the empty text. Fails only
// as the digest does (OpenSSLNotInitialized before start-up, libcrypto's failures).
// Threads: any thread.
CopiedUString<UTF8> ManyVersionSHA1(const ManyVersion& version);
