#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Data/DataReader.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class MastheadHeaderReceiver;
class MessageReceiver;
class SignatureAcceptancePolicy;
class SignatureVerificationState;

// The readings of a masthead message. Threads: any thread; one call per reader.

// Reads a signed masthead: the message is read as S/MIME signed (SignedMessageMaker, into the
// state, the CRLs its signatures carry into the policy's revocation store), its signed content as
// a masthead (MastheadMaker: headers to `headers`, each part as a message to `parts`); then the
// state's signers are judged by the policy and one accepted signature is required
// (NoVerifiedSignature, NoAuthorizedSignature). The reading's failures pass (NotASignedMessage,
// NotAMasthead, InvalidMIMEData, ...). Requires OpenSSL start-up.
void ReadSignedMastheadMessage(DataReader& message, MastheadHeaderReceiver& headers,
                               MessageReceiver& parts, SignatureVerificationState& state,
                               SignatureAcceptancePolicy& policy);
// The same over bytes in memory; offsets given to `parts` are offsets into `message`.
void ReadSignedMastheadMessageFromRange(UText<UTF8> message, MastheadHeaderReceiver& headers,
                                        MessageReceiver& parts, SignatureVerificationState& state,
                                        SignatureAcceptancePolicy& policy);

// The header set of a masthead read without its signature being checked: only what the start-up
// must know before the crypto library runs. The message is read as multipart/signed with its
// signature ignored and the signed content's header fields go through a MastheadHeaderSetMaker,
// so values read as they do in a verified reading. NotASignedMessage, InvalidMIMEData and the
// reader's failures pass.

// Whether "x-vyd-require-fips-cryptography" holds a decimal number other than 0.
bool ReadMastheadFlagUnverified(DataReader& message);
bool ReadMastheadFlagUnverified(const FileLocation& masthead);
// The texts of "x-vyd-pmf-charset" (the content files' character set) and
// "x-vyd-report-charset", each "" when absent.
void ReadMastheadEncodingUnverified(DataReader& message, CopiedUString<UTF8>& pmfCharset,
                                    CopiedUString<UTF8>& reportCharset);
void ReadMastheadEncodingUnverified(const FileLocation& masthead, CopiedUString<UTF8>& pmfCharset,
                                    CopiedUString<UTF8>& reportCharset);
