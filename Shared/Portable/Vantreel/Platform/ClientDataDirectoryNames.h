#pragma once
#include "Shared/Portable/Vantreel/Text/UText.h"

// The names of the local client's folders and files that the relay reads, joined byte for byte,
// in this case, as one path component each onto a FileLocation. Constants of the program: no
// initialisation order, never changed.

// The folder of the client's keys and certificates, inside the client storage folder.
inline constexpr UText<UTF8> kKeyStorageFolderName = "KeyStorage";
// The client's certificate (in the key storage folder).
inline constexpr UText<UTF8> kClientCertificateFileName = "__ClientCertificate.crt";
// The client's certificate of the earlier form; used with kClientCACertLegacyFileName when both
// exist.
inline constexpr UText<UTF8> kClientCertLegacyFileName = "__ClientCertLegacy.crt";
// The certificate of the authority that issued the client certificate.
inline constexpr UText<UTF8> kClientCACertificateFileName = "__ClientCACertificate.crt";
// The authority certificate of the earlier form.
inline constexpr UText<UTF8> kClientCACertLegacyFileName = "__ClientCACertLegacy.crt";
// The client's private key, stored encrypted.
inline constexpr UText<UTF8> kEncryptedClientKeyFileName = "__EncryptedClientKey.pvk";
// The action site's masthead, directly in the client storage folder.
inline constexpr UText<UTF8> kActionSiteMastheadFileName = "ActionSite.apmm";
// The list of revoked computers, in the gathered action-site folder.
inline constexpr UText<UTF8> kComputersRevokedFileName = "ComputersRevoked.crl";
