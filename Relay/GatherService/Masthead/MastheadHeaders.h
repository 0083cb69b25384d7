#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "Relay/GatherService/Masthead/FixedText.h"
#include "Shared/Portable/Vantreel/OpenSSL/DigestAlgorithmListParser.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

// The header set of a masthead: one field per masthead header (MastheadHeaderSetMaker maps the
// names). Texts longer than their field are cut; decimal fields keep their value when a header is
// no valid number. A header given twice keeps its last value, but for the repeated
// "x-vyd-action-lock-omit-site" (its last value waits in actionLockOmitSite until
// MastheadRecord::FinishOmitSiteList) and the masthead version (see versionComparison).
// Threads: belongs to its record's holder.
struct MastheadHeaders {
  // The masthead version the reader understands; ReadMastheadFile sets 2.
  std::int32_t supportedVersion = 0;
  FixedText<256> organizationCommonName;  // "x-organization-common-name"
  FixedText<256> organization;            // "organization"
  FixedText<256> from;                    // "from"
  FixedText<256> subject;                 // "subject"
  FixedText<256> webPage;                 // "x-web-page"
  FixedText<256> siteBBS;                 // "x-plomet-site-bbs"
  FixedText<256> siteLocation;            // "x-plomet-site-location"
  FixedText<256> gatherURL;               // "x-plomet-site-gather-url"
  FixedText<256> siteName;                // "x-plomet-site-name"
  // "x-plomet-site-update-frequency" by period name (MastheadPeriodMaker), microseconds; one day
  // after a reset.
  std::int64_t updateFrequency = 0;
  FixedText<256> absoluteDirectory;  // "x-site-location-absolute-directory"
  FixedText<256> date;               // "date"
  FixedText<512> assertion;          // "x-plomet-site-assertion"
  FixedText<512> codicil;            // "x-plomet-site-codicil"
  FixedText<256> reportURL;          // "x-plomet-site-report-url"
  FixedText<256> mirrorGatherURL;    // "x-vyd-mirror-gather-url"
  FixedText<256> mirrorDownloadURL;  // "x-vyd-mirror-download-url"
  FixedText<256> registrationURL;    // "x-plomet-site-registration-url"
  CopiedUString<UTF8> relevance;     // "x-relevant-when", whole
  FixedText<32> actionLockController;  // "x-vyd-action-lock-controller"
  FixedText<32> actionLockInitial;     // "x-vyd-action-lock-initial"
  // "x-vyd-action-lock-omit-site": the last value, not yet in actionLockOmitSites.
  FixedText<256> actionLockOmitSite;
  std::vector<CopiedUString<UTF8>> actionLockOmitSites;  // the earlier values, in order
  // "x-plomet-site-download-hash-algorithms" as written, until parsed into the list.
  std::string downloadHashAlgorithmsText;
  DigestAlgorithmList downloadHashAlgorithms;
  // "x-plomet-site-signature-hash-algorithms" as written, until parsed into the list.
  std::string signatureHashAlgorithmsText;
  DigestAlgorithmList signatureHashAlgorithms;
  std::uint32_t serialNumber = 0;  // "x-plomet-site-serial-number"
  // "x-plomet-site-masthead-version" against supportedVersion: 0 absent, 1 older, 2 equal, 3
  // newer (an equal one always wins; otherwise the first decided value stays).
  std::int32_t versionComparison = 0;
  std::uint32_t uniqueSiteID = 0;      // "x-plomet-site-unique-site-id"
  std::uint32_t requireFIPS = 0;       // "x-vyd-require-fips-cryptography"
  std::uint32_t requireTLS12 = 0;      // "x-vyd-require-tls12"
  std::uint32_t archiveAllowUTF8 = 0;  // "x-vyd-archive-allow-utf-8"
  FixedText<256> pmfCharset;           // "x-vyd-pmf-charset"
  FixedText<256> reportCharset;        // "x-vyd-report-charset"
  FixedText<8> minimumClientLevel;     // "x-vyd-minimum-supported-client-level"
  FixedText<16> minimumRelayLevel;     // "x-vyd-minimum-supported-relay-level"
};
