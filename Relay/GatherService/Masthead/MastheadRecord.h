#pragma once
#include <cstddef>
#include <memory>
#include <vector>

#include "Relay/GatherService/Masthead/MastheadHeaders.h"
#include "Relay/GatherService/Masthead/MastheadOperator.h"
#include "Relay/GatherService/Masthead/MastheadPartLocations.h"
#include "Shared/Portable/Vantreel/OpenSSL/DigestAlgorithmListParser.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

class SignatureVerificationState;

// A masthead as ReadMastheadFile reads it: its operator list, headers, part locations, the
// verification state of its signature (its accepted chains are what later policies trust) and its
// description. A new record is empty. Copied whole by value (the verification state too).
// The list members parse a header on first use and cache the result, so they change the record:
// call them from one thread, or under the lock of the record's holder. Requires OpenSSL start-up
// (the verification state).
class MastheadRecord {
 public:
  MastheadRecord();
  MastheadRecord(const MastheadRecord& other);
  MastheadRecord(MastheadRecord&& other) noexcept;
  MastheadRecord& operator=(const MastheadRecord& other);
  MastheadRecord& operator=(MastheadRecord&& other) noexcept;
  ~MastheadRecord();

  std::vector<MastheadOperator> operators;
  MastheadHeaders headers;
  MastheadPartLocations partLocations;
  CopiedUString<UTF8> description;

  SignatureVerificationState& Signatures() noexcept { return *signatures_; }
  const SignatureVerificationState& Signatures() const noexcept { return *signatures_; }

  // The digest names of "x-plomet-site-download-hash-algorithms" (and of the signature header):
  // the raw text, when there is one, is parsed (DigestAlgorithmListParser) into the cached list and
  // emptied; an empty list becomes "sha256", "sha1". Raises InvalidHashAlgorithmName only if the
  // default could not be appended.
  const DigestAlgorithmList& DownloadHashAlgorithms();
  const DigestAlgorithmList& SignatureHashAlgorithms();
  // Whether no name of that list is "sha1", byte for byte.
  bool DownloadAlgorithmsLackSHA1();
  bool SignatureAlgorithmsLackSHA1();

  // Moves the pending "x-vyd-action-lock-omit-site" value (when not empty) to the end of the list
  // and returns the number of values.
  std::size_t FinishOmitSiteList();
  // The value at the index of the list (std::out_of_range beyond it); call FinishOmitSiteList
  // first to see the last value.
  UText<UTF8> OmitSiteValue(std::size_t index) const;

 private:
  std::unique_ptr<SignatureVerificationState> signatures_;
};
