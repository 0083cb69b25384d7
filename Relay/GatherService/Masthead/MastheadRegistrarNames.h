#pragma once
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// The names by which the registration authorities appear in the common names of the certificates
// below the roots: deployment data like the roots themselves, read from the client settings at
// every masthead check (empty when absent). An empty name matches no certificate.
// Threads: any thread.

// Compared whole with a consumer chain's below-root common name.
inline constexpr const char* kConsumerRegistrationNameSetting =
    "_VYDRelay_Cryptography_ConsumerRegistrationName";
// Prefixes of an enterprise chain's, and of an action-site chain's, below-root common name.
inline constexpr const char* kEnterpriseRegistrarPrefixSetting =
    "_VYDRelay_Cryptography_EnterpriseRegistrarPrefix";
inline constexpr const char* kActionRegistrarPrefix1Setting =
    "_VYDRelay_Cryptography_ActionRegistrarPrefix1";
inline constexpr const char* kActionRegistrarPrefix2Setting =
    "_VYDRelay_Cryptography_ActionRegistrarPrefix2";

struct MastheadRegistrarNames {
  CopiedUString<UTF8> consumerRegistrationName;
  CopiedUString<UTF8> enterpriseRegistrarPrefix;
  CopiedUString<UTF8> actionRegistrarPrefix1;
  CopiedUString<UTF8> actionRegistrarPrefix2;
};

// The four settings as they stand now.
MastheadRegistrarNames ReadMastheadRegistrarNames();
