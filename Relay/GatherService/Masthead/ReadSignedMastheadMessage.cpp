#include "Relay/GatherService/Masthead/ReadSignedMastheadMessage.h"

#include <stdexcept>
void ReadSignedMastheadMessage(DataReader&, MastheadHeaderReceiver&, MessageReceiver&, SignatureVerificationState&, SignatureAcceptancePolicy&) { throw std::logic_error("TODO"); }
void ReadSignedMastheadMessageFromRange(UText<UTF8>, MastheadHeaderReceiver&, MessageReceiver&, SignatureVerificationState&, SignatureAcceptancePolicy&) { throw std::logic_error("TODO"); }
bool ReadMastheadFlagUnverified(DataReader&) { throw std::logic_error("TODO"); }
bool ReadMastheadFlagUnverified(const FileLocation&) { throw std::logic_error("TODO"); }
void ReadMastheadEncodingUnverified(DataReader&, CopiedUString<UTF8>&, CopiedUString<UTF8>&) { throw std::logic_error("TODO"); }
void ReadMastheadEncodingUnverified(const FileLocation&, CopiedUString<UTF8>&, CopiedUString<UTF8>&) { throw std::logic_error("TODO"); }
