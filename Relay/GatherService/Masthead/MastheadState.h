#pragma once
#include <cstdint>
#include <mutex>
#include <string>

#include "Relay/GatherService/Masthead/MastheadRecord.h"
#include "Relay/GatherService/Masthead/MastheadSummary.h"
#include "Relay/Interfaces/ActionSiteMasthead.h"
#include "Shared/Portable/Vantreel/Charsets/CharacterSetNames.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

// The action-site masthead ("ActionSite.apmm", ActionSiteMastheadPath) as the process holds it:
// read and verified (action-site chains only, over the registry's revocation store) at start-up
// and again whenever the file's last-write time changed; it decides FIPS mode, sets the process's
// allowed and preferred digests, is registered in the registry it is given, and answers the gather
// URL, the TLS choice, the serial number and the summary.
// A reading that fails (a missing file, a refused signature) changes nothing: the record, the
// registry and the digests stay as the last accepted masthead left them, and the next Load reads
// the file again.
// Ownership: the run makes one and hands it on; it borrows the registry, which outlives it. Threads: any thread. Locks in
// this order when nested: the summary lock, the record lock (re-entered by the loading thread),
// then the registry's; the digest lists' and the crypto state's one at a time inside.
class MastheadRegistry;

class MastheadState : public ActionSiteMasthead {
 public:
  // Reads the masthead when its last-write time differs from the one last read. Raises
  // FileItemError for a missing file, UnknownMastheadLocation, and ReadMastheadFile's failures;
  // VYD_FIPS_mode_set_Failed when the crypto library was not started and cannot start as asked.
  void Load() override;
  // The record's values under the record lock ("" / false / 0 before an accepted reading).
  CopiedUString<UTF8> GetGatherURL() override;
  // True when the masthead asks for TLS 1.2 ("x-vyd-require-tls12" non-zero): the current client
  // certificate files; false the legacy ones.
  bool UseCurrentClientCertificate() override;
  std::uint32_t SerialNumber() override;
  // Loads first (a missing file is no error: the last summary stays), then answers a summary of
  // the record, built again only when the record changed. Other failures of Load pass.
  MastheadSummary GetSummary();
  // The summary's minimum relay level (GetSummary).
  CopiedUString<UTF8> MinimumSupportedRelayLevel() override {
    return GetSummary().minimumRelayLevel;
  }
  // The process's preferred digests from the download list, the allowed ones from the signature
  // list; logged when they changed. A record whose lists cannot be read logs "Failed to acquire
  // masthead: {reason}" and "Initializing allowable hash algorithms to default." and uses "sha256",
  // "sha1".
  void SetAllowedHashAlgorithms();
  // "Signature Algorithms: {allowed}" and "Download Algorithms: {preferred}" on critical.
  void LogHashAlgorithms();

  // The summary's content-file character set, when the masthead names none, is that of the names.
  MastheadState(MastheadRegistry& registry, const CharacterSetNames& characterSets)
      : registry_(registry),
        pmfCharset_(characterSets.PmfName()),
        summary_(UText<UTF8>(pmfCharset_)) {}
  MastheadState(const MastheadState&) = delete;
  MastheadState& operator=(const MastheadState&) = delete;

 private:
  static constexpr Time kNeverRead = INT64_MIN;

  MastheadRegistry& registry_;
  const std::string pmfCharset_;

  std::mutex summaryLock_;
  MastheadSummary summary_;      // under summaryLock_
  Time summaryFileTime_ = kNeverRead;  // under summaryLock_
  std::recursive_mutex recordLock_;
  Time recordFileTime_ = kNeverRead;  // under recordLock_
  MastheadRecord record_;             // under recordLock_
};

// Whether the action-site masthead asks for FIPS mode, read with its signature ignored (the crypto
// library is not started yet): false when there is no file. Raises UnknownMastheadLocation and the
// file's and the reader's failures.
bool ActionSiteMastheadRequiresFIPS();

// Brings the crypto library into the wanted mode, with its critical lines: once started, the mode
// does not change in the process: a different wish logs "FIPS mode changed, restart required."
// once per process. Before start-up: "FIPS mode enabled by masthead." (or "disabled"), the start,
// "Entered FIPS Mode" / "Left FIPS Mode" and "Using OpenSSL crypto library {name} - {version}"; a
// start that cannot set the mode logs "Cryptographic module failed to initialize required FIPS
// mode:{reason}" (or "...failed to initialize:{reason}") and raises VYD_FIPS_mode_set_Failed.
void ApplyFIPSDecision(bool wanted);
