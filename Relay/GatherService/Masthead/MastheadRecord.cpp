/*
 * Gives the masthead record its value semantics and its lists that are completed on demand. Header
 * text collected while reading stays raw until a list is asked for; ParsedList then converts it
 * once, and the SHA-1 questions go through the same path. The verification state sits behind a
 * pointer that copying must duplicate.
 */
#include "Relay/GatherService/Masthead/MastheadRecord.h"

#include <stdexcept>
#include <utility>

#include "Shared/Portable/Vantreel/OpenSSL/SMIME/SignatureVerificationState.h"

namespace {

const DigestAlgorithmList& ParsedList(std::string& text, DigestAlgorithmList& list) {
  if (!text.empty()) {
    list = DigestAlgorithmListParser::Parse(UText<UTF8>(text));
    // Emptying the text marks it as parsed, so later calls return the cached list; text set
    // afterwards is parsed anew and replaces that list.
    text.clear();
  }
  // The default contains "sha1", so a masthead that names no algorithm does not count as lacking
  // it, while a list of "sha256" alone does.
  if (list.empty()) {
    AppendDigestAlgorithmName(list, "sha256");
    AppendDigestAlgorithmName(list, "sha1");
  }
  return list;
}

bool LacksSHA1(const DigestAlgorithmList& list) {
  for (const CopiedUString<UTF8>& name : list) {
    if (name.Text() == UText<UTF8>("sha1")) {
      return false;
    }
  }
  return true;
}

}  // namespace

MastheadRecord::MastheadRecord() : signatures_(std::make_unique<SignatureVerificationState>()) {}

// The members are listed by hand: a new one must be added here, or copies silently lose it.
MastheadRecord::MastheadRecord(const MastheadRecord& other)
    : operators(other.operators),
      headers(other.headers),
      partLocations(other.partLocations),
      description(other.description),
      signatures_(std::make_unique<SignatureVerificationState>(*other.signatures_)) {}

// The source is left without a verification state, so it may only be assigned to or destroyed:
// Signatures and copying both dereference the pointer.
MastheadRecord::MastheadRecord(MastheadRecord&& other) noexcept = default;

MastheadRecord& MastheadRecord::operator=(const MastheadRecord& other) {
  if (this != &other) {
    // The copy is finished before anything here changes, so a failure while copying leaves this
    // record as it was.
    MastheadRecord copy(other);
    *this = std::move(copy);
  }
  return *this;
}

MastheadRecord& MastheadRecord::operator=(MastheadRecord&& other) noexcept = default;

// Defined here because the header only declares SignatureVerificationState, and deleting it needs
// the complete type.
MastheadRecord::~MastheadRecord() = default;

const DigestAlgorithmList& MastheadRecord::DownloadHashAlgorithms() {
  return ParsedList(headers.downloadHashAlgorithmsText, headers.downloadHashAlgorithms);
}

const DigestAlgorithmList& MastheadRecord::SignatureHashAlgorithms() {
  return ParsedList(headers.signatureHashAlgorithmsText, headers.signatureHashAlgorithms);
}

bool MastheadRecord::DownloadAlgorithmsLackSHA1() { return LacksSHA1(DownloadHashAlgorithms()); }

bool MastheadRecord::SignatureAlgorithmsLackSHA1() { return LacksSHA1(SignatureHashAlgorithms()); }

std::size_t MastheadRecord::FinishOmitSiteList() {
  if (!headers.actionLockOmitSite.IsEmpty()) {
    headers.actionLockOmitSites.emplace_back(headers.actionLockOmitSite.Text());
    // Without this, a second call would append the same value again; with it, repeated calls just
    // return the count.
    headers.actionLockOmitSite.Clear();
  }
  return headers.actionLockOmitSites.size();
}

UText<UTF8> MastheadRecord::OmitSiteValue(std::size_t index) const {
  return headers.actionLockOmitSites.at(index).Text();
}
