#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"

class MastheadRecord;
class RevocationStore;

// Reads and verifies a masthead file into `record`: the file is read once; its signed content is
// read as a masthead (MastheadMaker) into the headers (supportedVersion 2) and part locations,
// every verified signer's chain is judged by a MastheadSignaturePolicy of the acceptable kinds
// (MastheadSignaturePolicy.h) over the revocation store, which also receives the CRLs the
// signatures carry, and one accepted signature is required; then the operator list and the
// description are taken from their byte ranges of the file.
// The reading fills a fresh record that replaces `record` only when it was accepted: on any
// failure `record` is left exactly as it was. Failures: the file errors; NotASignedMessage,
// NotAMasthead, InvalidMIMEData, DataOverflow (a header name of 48 bytes or more),
// RequiredValueWouldOverflow; NoVerifiedSignature, or NoAuthorizedSignature with the last
// refusal (UnacceptableMastheadType, CertificateRevoked, ...) as its cause; CreateX509Failed when
// the trust anchors cannot be read. Requires OpenSSL start-up. Threads: any thread; the record is
// the caller's.
void ReadMastheadFile(MastheadRecord& record, const FileLocation& location, std::uint32_t kinds,
                      RevocationStore& revocations);
