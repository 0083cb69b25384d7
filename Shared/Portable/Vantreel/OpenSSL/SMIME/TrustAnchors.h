#pragma once
#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"

// The trust anchors of the product's hierarchy: two self-signed roots (the current one, and a
// legacy one under SHA-1) and the registrar certificate below each. They are deployment data, not
// part of the program: the PEM file named by the client setting kTrustAnchorsFileSetting holds
// exactly four certificates, in this order: current root, legacy root, current registrar, legacy
// registrar. The file is read at the first use and kept for the machine state root it was read
// under (MachineStateRoot: the relay's one root, or a test's own), so a use under another root
// reads that root's file; an absent or empty setting, a missing or unreadable file, a folder, a
// block that is no certificate, no certificate or another count raise TrustAnchorsUnreadable (a
// CreateX509Failed naming the file and the cause, Errors.h), and the next use reads again. Each
// function returns a new copy. Requires OpenSSL start-up.
// Threads: any thread.

inline constexpr const char* kTrustAnchorsFileSetting = "_VYDRelay_Cryptography_TrustAnchorsFile";

AutoX509 CurrentRootCertificate();
AutoX509 LegacyRootCertificate();
AutoX509 CurrentRegistrarCertificate();
AutoX509 LegacyRegistrarCertificate();
