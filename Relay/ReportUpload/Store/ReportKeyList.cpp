/*
 * Copies a key list pair by pair. Assignment builds the whole copy first and then moves it in, so
 * a duplication that raises leaves the target's keys unchanged.
 */
#include "Relay/ReportUpload/Store/ReportKeyList.h"

#include "Relay/ReportUpload/Store/ReportKeyPair.h"

ReportKeyList::ReportKeyList(const ReportKeyList& other) {
  pairs_.reserve(other.pairs_.size());
  for (const CertificateAndKey& pair : other.pairs_) {
    pairs_.push_back(ReportKeyPair(pair));
  }
}

ReportKeyList& ReportKeyList::operator=(const ReportKeyList& other) {
  if (this != &other) {
    *this = ReportKeyList(other);
  }
  return *this;
}
