/*
 * Routes each masthead header to a receiver that converts its value and stores it in the bound
 * header set. A sorted table maps the name to a Field, and a switch on that Field aims one of a
 * few shared receivers at the right member and returns it. Because these receivers are shared, one
 * value must be written to its end before Receiver is called again. SetOutput has to come before
 * Reset and Receiver, which write through the header set it binds.
 */
#include "Relay/GatherService/Masthead/MastheadHeaderSetMaker.h"

#include <algorithm>
#include <iterator>

#include "Shared/Portable/Vantreel/Data/IgnoreDataReceiver.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Text/Units.h"

namespace {

// The order of the enumerators carries no meaning. Each has one row in the name table and one case
// in Receiver, so a new header needs all three.
enum class Field {
  kOrganizationCommonName,
  kOrganization,
  kFrom,
  kSubject,
  kWebPage,
  kSiteBBS,
  kSiteLocation,
  kGatherURL,
  kSiteName,
  kUpdateFrequency,
  kAbsoluteDirectory,
  kDate,
  kAssertion,
  kCodicil,
  kReportURL,
  kMirrorGatherURL,
  kMirrorDownloadURL,
  kRegistrationURL,
  kRelevance,
  kActionLockController,
  kActionLockInitial,
  kActionLockOmitSite,
  kDownloadHashAlgorithms,
  kSignatureHashAlgorithms,
  kSerialNumber,
  kMastheadVersion,
  kUniqueSiteID,
  kRequireFIPS,
  kRequireTLS12,
  kArchiveAllowUTF8,
  kPmfCharset,
  kReportCharset,
  kMinimumClientLevel,
  kMinimumRelayLevel,
};

// One row of the name table. The name must be in lower case, since lookups compare bytes and the
// names arrive lower-cased.
struct HeaderName {
  const char* name;
  Field field;
};

// Sorted by name, bytes compared.
constexpr HeaderName kHeaderNames[] = {
    {"date", Field::kDate},
    {"from", Field::kFrom},
    {"organization", Field::kOrganization},
    {"subject", Field::kSubject},
    {"x-organization-common-name", Field::kOrganizationCommonName},
    {"x-plomet-site-assertion", Field::kAssertion},
    {"x-plomet-site-bbs", Field::kSiteBBS},
    {"x-plomet-site-codicil", Field::kCodicil},
    {"x-plomet-site-download-hash-algorithms", Field::kDownloadHashAlgorithms},
    {"x-plomet-site-gather-url", Field::kGatherURL},
    {"x-plomet-site-location", Field::kSiteLocation},
    {"x-plomet-site-masthead-version", Field::kMastheadVersion},
    {"x-plomet-site-name", Field::kSiteName},
    {"x-plomet-site-registration-url", Field::kRegistrationURL},
    {"x-plomet-site-report-url", Field::kReportURL},
    {"x-plomet-site-serial-number", Field::kSerialNumber},
    {"x-plomet-site-signature-hash-algorithms", Field::kSignatureHashAlgorithms},
    {"x-plomet-site-unique-site-id", Field::kUniqueSiteID},
    {"x-plomet-site-update-frequency", Field::kUpdateFrequency},
    {"x-relevant-when", Field::kRelevance},
    {"x-site-location-absolute-directory", Field::kAbsoluteDirectory},
    {"x-vyd-action-lock-controller", Field::kActionLockController},
    {"x-vyd-action-lock-initial", Field::kActionLockInitial},
    {"x-vyd-action-lock-omit-site", Field::kActionLockOmitSite},
    {"x-vyd-archive-allow-utf-8", Field::kArchiveAllowUTF8},
    {"x-vyd-minimum-supported-client-level", Field::kMinimumClientLevel},
    {"x-vyd-minimum-supported-relay-level", Field::kMinimumRelayLevel},
    {"x-vyd-mirror-download-url", Field::kMirrorDownloadURL},
    {"x-vyd-mirror-gather-url", Field::kMirrorGatherURL},
    {"x-vyd-pmf-charset", Field::kPmfCharset},
    {"x-vyd-report-charset", Field::kReportCharset},
    {"x-vyd-require-fips-cryptography", Field::kRequireFIPS},
    {"x-vyd-require-tls12", Field::kRequireTLS12},
    {"x-web-page", Field::kWebPage},
};

// A binary search, so it depends on the table's order: a row put in the wrong place could be
// missed, and its header would then be ignored without an error.
const HeaderName* FindHeader(UText<UTF8> name) {
  const auto found = std::lower_bound(
      std::begin(kHeaderNames), std::end(kHeaderNames), name,
      [](const HeaderName& entry, UText<UTF8> key) { return TextLess(entry.name, key); });
  // lower_bound gives the first row not less than the name, which need not be a match. For
  // "x-plomet-site" it stops at "x-plomet-site-assertion", and the comparison turns that into not
  // found; a name after "x-web-page" gives the end of the table, which must not be dereferenced.
  if (found == std::end(kHeaderNames) || name != UText<UTF8>(found->name)) {
    return nullptr;
  }
  return found;
}

}  // namespace

// The tee sends the relevance text both to the caller's receiver and, through the labeller, to
// relevanceText_. Members are initialised in declaration order, not in the order of this list, so
// relevanceText_, labeller_ and relevanceTee_ must keep their order in the class.
MastheadHeaderSetMaker::MastheadHeaderSetMaker(DataReceiver& relevance)
    : relevance_(relevance), labeller_(relevanceText_), relevanceTee_(relevance_, labeller_) {}

void MastheadHeaderSetMaker::SetOutput(MastheadHeaders& headers, std::int32_t version) noexcept {
  headers_ = &headers;
  headers.supportedVersion = version;
  // This address stays good across Reset, which assigns to the header set in place.
  relevanceText_.output = &headers.relevance;
}

// The header set's relevance is replaced only here, once the whole value has arrived; a value
// whose End never comes leaves the earlier text as it was.
void MastheadHeaderSetMaker::RelevanceBuilder::End() {
  if (output != nullptr) {
    *output = TakeString();
  }
}

void MastheadHeaderSetMaker::Reset() {
  MastheadHeaders& h = *headers_;
  // Saved because the assignment below puts every field back to its default. Without it a version
  // of 2 bound by SetOutput would become 0, and the masthead's version header would be compared
  // with 0.
  const std::int32_t supportedVersion = h.supportedVersion;
  h = MastheadHeaders();
  h.supportedVersion = supportedVersion;
  // The struct's own default is 0, so the period for a masthead that names none has to be set
  // here: 86,400,000,000 microseconds.
  h.updateFrequency = kMicrosecondsPerDay;
}

DataReceiver& MastheadHeaderSetMaker::Receiver(UText<UTF8> name) {
  const HeaderName* header = FindHeader(name);
  if (header == nullptr) {
    // The caller needs somewhere to write the value even when nobody wants it.
    return IgnoreDataReceiver::Instance();
  }
  MastheadHeaders& h = *headers_;
  // Generic because each FixedText size is a type of its own. The old text is cleared as soon as
  // the header is met, so a repeated header replaces the earlier value even when the new one is
  // empty.
  const auto fill = [this](auto& text) -> DataReceiver& {
    text.Clear();
    filler_.Attach(text.Window(), copy_);
    return filler_;
  };
  // Unlike a text, the field is not cleared first, so an invalid repeat leaves the earlier number;
  // after a Reset that is 0.
  const auto number = [this](std::uint32_t& field) -> DataReceiver& {
    integer_.SetOutput(&field);
    return integer_;
  };
  switch (header->field) {
    case Field::kOrganizationCommonName: return fill(h.organizationCommonName);
    case Field::kOrganization: return fill(h.organization);
    case Field::kFrom: return fill(h.from);
    case Field::kSubject: return fill(h.subject);
    case Field::kWebPage: return fill(h.webPage);
    case Field::kSiteBBS: return fill(h.siteBBS);
    case Field::kSiteLocation: return fill(h.siteLocation);
    case Field::kGatherURL: return fill(h.gatherURL);
    case Field::kSiteName: return fill(h.siteName);
    case Field::kAbsoluteDirectory: return fill(h.absoluteDirectory);
    case Field::kDate: return fill(h.date);
    case Field::kAssertion: return fill(h.assertion);
    case Field::kCodicil: return fill(h.codicil);
    case Field::kReportURL: return fill(h.reportURL);
    case Field::kMirrorGatherURL: return fill(h.mirrorGatherURL);
    case Field::kMirrorDownloadURL: return fill(h.mirrorDownloadURL);
    case Field::kRegistrationURL: return fill(h.registrationURL);
    case Field::kActionLockController: return fill(h.actionLockController);
    case Field::kActionLockInitial: return fill(h.actionLockInitial);
    case Field::kPmfCharset: return fill(h.pmfCharset);
    case Field::kReportCharset: return fill(h.reportCharset);
    case Field::kMinimumClientLevel: return fill(h.minimumClientLevel);
    case Field::kMinimumRelayLevel: return fill(h.minimumRelayLevel);
    case Field::kActionLockOmitSite:
      // The waiting value moves to the list before its field is reused. With headers A, B and C, A
      // is stored when B arrives and B when C arrives, so the list holds A and B while C still
      // waits in the field. An empty waiting value is not listed, which also covers the first
      // header.
      if (!h.actionLockOmitSite.IsEmpty()) {
        h.actionLockOmitSites.emplace_back(h.actionLockOmitSite.Text());
      }
      return fill(h.actionLockOmitSite);
    case Field::kUpdateFrequency:
      period_.SetOutput(&h.updateFrequency);
      return period_;
    case Field::kMastheadVersion:
      // Only the outcome of the comparison is kept, not the masthead's version number. The
      // expected value is the one that Reset preserves.
      version_.SetExpected(static_cast<UInt32>(h.supportedVersion), &h.versionComparison);
      return version_;
    case Field::kSerialNumber: return number(h.serialNumber);
    case Field::kUniqueSiteID: return number(h.uniqueSiteID);
    case Field::kRequireFIPS: return number(h.requireFIPS);
    case Field::kRequireTLS12: return number(h.requireTLS12);
    case Field::kArchiveAllowUTF8: return number(h.archiveAllowUTF8);
    // Both algorithm lists are kept as raw text here; the parsed lists beside them in the header
    // set are not touched.
    case Field::kDownloadHashAlgorithms:
      string_.SetTarget(h.downloadHashAlgorithmsText);
      return string_;
    case Field::kSignatureHashAlgorithms:
      string_.SetTarget(h.signatureHashAlgorithmsText);
      return string_;
    case Field::kRelevance:
      return relevanceTee_;
  }
  // Not reached while each Field has a case above; it gives the function a result on every path.
  return IgnoreDataReceiver::Instance();
}
