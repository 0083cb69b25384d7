#pragma once
#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"

// The trust anchors of the product's hierarchy: two self-signed roots (the current one, and a
// legacy one under SHA-1) and the registrar certificate below each. They are deployment data, not
// part of the program: the PEM file named by the client setting kTrustAnchorsFileSetting holds
// exactly four certificates, in this order: current root, legacy root, current registrar, legacy
// registrar. The file is read at the first use and kept; an absent or empty setting, a missing or
// unreadable file, a block that is no certificate or another count raise CreateX509Failed, and the
// next use reads again. Each function returns a new copy. Requires OpenSSL start-up.
// Threads: any thread.

inline constexpr const char* kTrustAnchorsFileSetting = "_VYDRelay_Cryptography_TrustAnchorsFile";

AutoX509 CurrentRootCertificate();
AutoX509 LegacyRootCertificate();
AutoX509 CurrentRegistrarCertificate();
AutoX509 LegacyRegistrarCertificate();

// While it lives, the trust anchors are read again at their next use, and again after it ends, so
// a test that writes the setting sees its own file and leaves nothing behind. Tests only.
class TrustAnchorsReloadForTest {
 public:
  TrustAnchorsReloadForTest();
  ~TrustAnchorsReloadForTest();
  TrustAnchorsReloadForTest(const TrustAnchorsReloadForTest&) = delete;
  TrustAnchorsReloadForTest& operator=(const TrustAnchorsReloadForTest&) = delete;
};
