#include "Relay/GatherService/Masthead/MastheadEncryptionCertificate.h"

#include <stdexcept>
AutoX509 ReadMastheadEncryptionCertificate(UText<UTF8>, SignatureVerificationState&) { throw std::logic_error("TODO"); }
AutoX509 GetEncryptionCertificate(const FileLocation&) { throw std::logic_error("TODO"); }
AutoX509 ActionSiteEncryptionCertificate() { throw std::logic_error("TODO"); }
