/*
 * Passes the borrowed revocation store to the masthead's certificate reader on each call.
 */
#include "Relay/ActionSiteReportCertificate.h"

#include "Relay/GatherService/Masthead/MastheadEncryptionCertificate.h"

AutoX509 ActionSiteReportCertificate::ReadReportCertificate() {
  return ActionSiteEncryptionCertificate(revocations_);
}
