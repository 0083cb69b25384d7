#pragma once
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The revoked-computers list ("ComputersRevoked.crl", one DER CRL) gathered with the action site.
// Threads: any thread; the CRL is the caller's.

// The CRL DER-encoded at the start of the bytes (ReadX509_CRLFailed).
AutoX509_CRL X509CRLFromDER(UText<UTF8> bytes);
// The file's CRL. A missing file, or one of 4 GiB or more, gives a new empty CRL; a file that does
// not read or decode gives one too, after the "debug" line "Failed to read the
// ComputersRevoked.crl.". Raises only CreateX509_CRL_Failed, when no empty CRL can be made.
AutoX509_CRL ReadComputersRevokedCRL(const FileLocation& file);
