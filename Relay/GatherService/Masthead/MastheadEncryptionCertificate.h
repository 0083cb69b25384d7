#pragma once
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class RevocationStore;
class SignatureVerificationState;

// The report-encryption certificate a masthead carries in its "Encryption-Certificate" part.
// Requires OpenSSL start-up. Threads: any thread.

// The masthead text is read and verified as ReadMastheadFile does (kinds 7, into `state`, over the
// revocation store), the part's bytes are read as one PEM certificate (PEMReadX509Failed) and
// checked against the revocation store with the masthead's own chains
// (CheckEncryptionCertificateRevocation: CertificateIndirectlyRevoked). No such part:
// NoEncryptionCertificateFound. The reading's failures pass.
AutoX509 ReadMastheadEncryptionCertificate(UText<UTF8> masthead, SignatureVerificationState& state,
                                           RevocationStore& revocations);
// ReadMastheadEncryptionCertificate of the file's text with a state of its own; file errors pass.
AutoX509 GetEncryptionCertificate(const FileLocation& masthead, RevocationStore& revocations);
// GetEncryptionCertificate of the action-site masthead (ActionSiteMastheadPath); an empty holder
// when the masthead has no encryption certificate. Every other failure raises (a missing file,
// UnknownMastheadLocation, a revoked certificate, a refused signature).
AutoX509 ActionSiteEncryptionCertificate(RevocationStore& revocations);
