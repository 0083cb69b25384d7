#pragma once
#include <memory>
#include <span>

#include "Shared/Portable/Vantreel/Data/DataReader.h"
#include "Shared/Portable/Vantreel/OpenSSL/CertificateAndKey.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/PKCS7Decryptor.h"

// Opens an encrypted file ("##SE001", EncryptedFileWriter.h) for reading its plain content. The
// reader is positioned at the file's start; the result reads from it and must not outlive it.
// 1. Exactly 8 bytes must be "##SE001" and a NUL (FormatError otherwise: a compressed container
//    "##SC001" is not an encrypted file).
// 2. The header: 30 80, the content type envelopedData, A0 80, 30 80, the version, the SET OF
//    recipient infos, 30 80, the inner content type, the content-encryption algorithm, A0 80. A
//    wrong fixed byte, another content type, an indefinite length or one of more than 4 bytes, or
//    an element over 1 MiB raise FormatError; an element that does not decode raises
//    ASN1Decode_Failed; a file that ends inside raises NoMoreData.
// 3. The recipient: the recipient infos in file order, for each the pairs in the caller's order;
//    the first pair whose certificate's issuer and serial are the recipient info's is used.
//    None: NoMatchingRecipient.
// Later failures come from the decryptor's reads (PKCS7Decryptor.h). Requires OpenSSL start-up.
// Threads: the caller's.
std::unique_ptr<PKCS7Decryptor> OpenEncryptedFile(DataReader& reader,
                                                  std::span<const CertificateAndKey> pairs);
