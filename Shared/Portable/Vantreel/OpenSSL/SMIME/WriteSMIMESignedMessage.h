#pragma once
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmSet.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLTypes.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Writes an S/MIME signed message (multipart/signed with a detached PKCS#7 signature) between one
// Begin and one End of the output, byte for byte as parents read it:
//   MIME-Version: 1.0 CRLF
//   Content-Type: multipart/signed; protocol="application/x-pkcs7-signature"; micalg="M";
//     boundary="B" CRLF (one line)
//   CRLF "This is an S/MIME signed message" CRLF
//   CRLF "--" B CRLF, the entity exactly as given (its header lines, blank line and body)
//   CRLF "--" B CRLF, the signature part's three header lines (application/x-pkcs7-signature
//     named "smime.p7s", base64, attachment) and CRLF
//   the signature's DER in Base64, lines of 64 characters each ended by a bare LF
//   CRLF "--" B "--" CRLF
// B is "----" and 16 random bytes as 32 upper-case hexadecimal digits, new for every message and
// made before the output begins (RAND_bytesFailed: nothing written). M names the digests of the set
// that the writer knows, SHA1 then SHA256 (libcrypto's short names), joined by ","; empty when the
// set has neither. The signature must be one over the entity's bytes; the writer does not check
// it. Failures: WritePKCS7Failed, FlushBIOFailed, NewBIOFailed, and the output's own, which pass
// unchanged and leave the message incomplete. Threads: the caller's.
void WriteSMIMESignedMessage(DataReceiver& output, UText<UTF8> entity, PKCS7* signature,
                             const HashAlgorithmSet& digests);
