#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/OpenSSL/CertificateAndKey.h"

// A development masthead for test roots and `make run`'s state: a development hierarchy (a
// current and a legacy root, a registrar under each, an action-site signer under the current
// registrar), written as deployment data into the state root, and "ActionSite.apmm" signed by the
// signer. Nothing of it is installed or built into the relay; a deployment brings its own roots,
// registrar names and masthead.
// Requires OpenSSL start-up (made outside FIPS mode when it has not started). Failures raise
// std::runtime_error naming what failed, or the file and settings layers' classes.
// Threads: one thread seeds one state root.

// The gather URL of the seeded action site: the relay's own port on loopback, by default 52311.
inline constexpr char kDevelopmentGatherURL[] =
    "http://127.0.0.1:52311/cgi-bin/bfgather.exe/actionsite";
std::string DevelopmentGatherURL(std::uint16_t port);
// The registrar names the seed writes into the client settings "_VYDRelay_Cryptography_..." and
// puts into the registrars' common names.
inline constexpr char kDevelopmentActionRegistrarPrefix[] = "Development Action Registrar:";
inline constexpr char kDevelopmentEnterpriseRegistrarPrefix[] = "Development Enterprise Registrar:";
inline constexpr char kDevelopmentConsumerRegistrationName[] = "Development Consumer Registration";

// The development hierarchy of a folder: read from its PEM files, or made and written there (mode
// 0600 for keys) when any is missing.
//   root  "CN=Development Root"            legacyRoot  "CN=Development Legacy Root"
//   registrar  "CN=Development Action Registrar: Relay" (under root; legacyRegistrar under
//   legacyRoot)
//   signer  "CN=Development Action Site, O=Development Site, name=Server:{host of the gather URL}",
//   serial 3, under registrar; its host is that of kDevelopmentGatherURL.
struct DevelopmentPKI {
  CertificateAndKey root, legacyRoot, registrar, legacyRegistrar, signer;

  static DevelopmentPKI LoadOrCreate(const std::string& folder);
  // The four trust anchors as one PEM text, in the order the relay's anchor file holds them.
  std::string TrustAnchorsPEM() const;
};

// The masthead headers of the development action site for the gather URL: the gather URL, site
// name "actionsite", organization "Development Site", serial number 1 ("name: value" lines, each
// ended by CR LF).
std::string DevelopmentMastheadHeaders(const std::string& gatherURL = kDevelopmentGatherURL);
// A masthead file: an S/MIME message whose signed content is multipart/related of type
// "application/x-plomet-site-masthead" with the header lines, then `parts` as its body (by default
// one description part), signed by `signer` (its chain up to the root carried).
std::string SignedMastheadText(const CertificateAndKey& signer, const std::vector<X509*>& chain,
                               const std::string& headers, const std::string& parts = "");
std::string DevelopmentMastheadText(const DevelopmentPKI& pki,
                                    const std::string& headers = DevelopmentMastheadHeaders(),
                                    const std::string& parts = "");

// Seeds the storage paths of the process's state root (VYD_ROOT) that its machine settings lack,
// as `make run` runs the relay: the server's "server" and the local client's "client", relative to
// the root. Answers what it wrote, one line per setting.
std::string SeedStoragePaths();

// Seeds the process's state root (VYD_ROOT, whose client storage path is set), each only where it
// is missing: the hierarchy in "{root}/development-pki", the trust anchors file named by
// "_VYDRelay_Cryptography_TrustAnchorsFile", the registrar settings ("ActionRegistrarPrefix1",
// "EnterpriseRegistrarPrefix", "ConsumerRegistrationName"), and "ActionSite.apmm" in the client
// storage folder, signed for the gather URL. A masthead already there is signed again when it is
// the development root's and its gather URL names another port than `gatherURL` (the port was
// changed, or the hive that named it removed), or when it cannot be read as a signed message at
// all (an empty file); one signed under any other root, a deployment's, is never touched, and a
// line says so ("masthead {path} kept: it is not signed under the development root ...", with the
// port it names when that is not the relay's), since the relay accepts it only under the roots
// that signed it. Answers what it wrote, one line per item ("masthead {path}", with what it
// replaced).
std::string SeedDevelopmentMasthead(const std::string& gatherURL = kDevelopmentGatherURL);
