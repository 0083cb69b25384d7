/*
 * Reads the header of an encrypted file up to its ciphertext and leaves the rest to a
 * PKCS7Decryptor. The header is consumed from the stream element by element, so the reads in
 * OpenEncryptedFile follow the byte order of the file and cannot be rearranged. The decoded
 * recipients and algorithm are then placed in a new PKCS7 structure, which moves into the
 * decryptor together with the key of the matching pair.
 */
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/OpenEncryptedFile.h"

#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>

#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/PKCS7Calls.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/EncryptedFileWriter.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/SMIMEASN1.h"

namespace {

// Header elements are a few hundred bytes a recipient; a bound keeps a hostile length from
// making the reader hold the whole file.
constexpr std::uint32_t kMaxHeaderElementBytes = 1 << 20;

unsigned char ReadByte(DataReader& reader) {
  char byte = 0;
  reader.ReadExactly(&byte, &byte + 1);
  return static_cast<unsigned char>(byte);
}

void Expect(DataReader& reader, std::initializer_list<unsigned char> bytes) {
  for (const unsigned char expected : bytes) {
    if (ReadByte(reader) != expected) {
      throw FormatError();
    }
  }
}

// One DER element as it stands: one tag byte, a definite length of at most 4 bytes, the content.
std::string ReadElement(DataReader& reader) {
  std::string element(1, static_cast<char>(ReadByte(reader)));
  const unsigned char first = ReadByte(reader);
  element += static_cast<char>(first);
  std::uint32_t length = first;
  // Below 0x80 the byte is the length itself; otherwise its low 7 bits count the length bytes that
  // follow. For 82 01 00 the count is 2 and the length goes 0, 1, 256.
  if (first >= 0x80) {
    const int count = first & 0x7F;
    // A count of 0 marks an indefinite length, which is accepted only where Expect asks for it. Up
    // to 4 bytes fit the 32-bit length without overflow.
    if (count == 0 || count > 4) {
      throw FormatError();
    }
    length = 0;
    for (int index = 0; index < count; ++index) {
      const unsigned char byte = ReadByte(reader);
      element += static_cast<char>(byte);
      length = (length << 8) | byte;
    }
  }
  // Tested before the resize, so the announced length cannot cause a large allocation.
  if (length > kMaxHeaderElementBytes) {
    throw FormatError();
  }
  const std::size_t header = element.size();
  element.resize(header + length);
  reader.ReadExactly(element.data() + header, element.data() + element.size());
  return element;
}

void FreeObject(ASN1_OBJECT* object) noexcept { ASN1_OBJECT_free(object); }
void FreeAlgorithm(X509_ALGOR* algorithm) noexcept { X509_ALGOR_free(algorithm); }
void FreeRecipients(STACK_OF(PKCS7_RECIP_INFO) * recipients) noexcept {
  sk_PKCS7_RECIP_INFO_pop_free(recipients, PKCS7_RECIP_INFO_free);
}
using AutoASN1_OBJECT = AutoOpenSSLObject<ASN1_OBJECT, FreeObject>;
using AutoX509_ALGOR = AutoOpenSSLObject<X509_ALGOR, FreeAlgorithm>;
using AutoRecipientInfos = AutoOpenSSLObject<STACK_OF(PKCS7_RECIP_INFO), FreeRecipients>;

// The next element decoded by a libcrypto d2i as the whole of its bytes (ASN1Decode_Failed).
template <class Holder, class T>
Holder ReadDecoded(DataReader& reader, T* (*decode)(T**, const unsigned char**, long)) {
  const std::string element = ReadElement(reader);
  const auto* start = reinterpret_cast<const unsigned char*>(element.data());
  const unsigned char* position = start;
  Holder value(decode(nullptr, &position, static_cast<long>(element.size())));
  // ReadElement has already cut out one element, so bytes left over mean that the decoder's idea
  // of its end differs from the header's.
  if (!value || position != start + element.size()) {
    throw ASN1Decode_Failed();
  }
  return value;
}

// Gives the item decoder the signature that ReadDecoded expects; the first argument can be ignored
// because ReadDecoded passes null.
STACK_OF(PKCS7_RECIP_INFO) * DecodeRecipientInfos(STACK_OF(PKCS7_RECIP_INFO) **,
                                                  const unsigned char** position, long length) {
  return reinterpret_cast<STACK_OF(PKCS7_RECIP_INFO)*>(
      ASN1_item_d2i(nullptr, position, length, ASN1_ITEM_rptr(VYD_RECIPIENT_INFOS)));
}

void ReadMagic(DataReader& reader) {
  char magic[sizeof EncryptedFileWriter::kMagic];
  MutableByteRange range(magic, magic + sizeof magic);
  // One ReadSome may bring fewer than 8 bytes, so reading goes on until the range is full. A file
  // that ends early leaves it unfilled and is a FormatError, like a wrong magic.
  while (!range.IsFull() && !reader.AtEnd()) {
    reader.ReadSome(range);
  }
  if (!range.IsFull() ||
      std::memcmp(magic, EncryptedFileWriter::kMagic, sizeof EncryptedFileWriter::kMagic) != 0) {
    throw FormatError();
  }
}

// A serial number is unique only within its issuer, so both must match.
bool IsRecipient(const PKCS7_RECIP_INFO* recipient, X509* certificate) {
  const PKCS7_ISSUER_AND_SERIAL* issuerAndSerial = recipient->issuer_and_serial;
  return certificate != nullptr && issuerAndSerial != nullptr &&
         issuerAndSerial->issuer != nullptr && issuerAndSerial->serial != nullptr &&
         X509_NAME_cmp(issuerAndSerial->issuer, X509_get_issuer_name(certificate)) == 0 &&
         ASN1_INTEGER_cmp(issuerAndSerial->serial, X509_get0_serialNumber(certificate)) == 0;
}

const CertificateAndKey* ChooseRecipient(const STACK_OF(PKCS7_RECIP_INFO) * recipients,
                                         std::span<const CertificateAndKey> pairs) {
  // The file's recipient order decides before the order of the pairs. The result points into the
  // caller's span.
  for (int index = 0; index < sk_PKCS7_RECIP_INFO_num(recipients); ++index) {
    const PKCS7_RECIP_INFO* recipient = sk_PKCS7_RECIP_INFO_value(recipients, index);
    for (const CertificateAndKey& pair : pairs) {
      if (IsRecipient(recipient, pair.certificate.Get())) {
        return &pair;
      }
    }
  }
  throw NoMatchingRecipient();
}

}  // namespace

std::unique_ptr<PKCS7Decryptor> OpenEncryptedFile(DataReader& reader,
                                                  std::span<const CertificateAndKey> pairs) {
  ReadMagic(reader);
  // A SEQUENCE of indefinite length, whose end is not announced; ReadElement would refuse it, so
  // such wrappers are matched byte by byte.
  Expect(reader, {0x30, 0x80});
  const auto contentType = ReadDecoded<AutoASN1_OBJECT>(reader, d2i_ASN1_OBJECT);
  if (OBJ_obj2nid(contentType.Get()) != NID_pkcs7_enveloped) {
    throw FormatError();
  }
  // The explicit [0] wrapper of the content, then the EnvelopedData SEQUENCE, both of indefinite
  // length.
  Expect(reader, {0xA0, 0x80, 0x30, 0x80});
  // The version is decoded only to move past it; its value is not used.
  ReadDecoded<AutoASN1_INTEGER>(reader, d2i_ASN1_INTEGER);
  auto recipients = ReadDecoded<AutoRecipientInfos>(reader, DecodeRecipientInfos);
  Expect(reader, {0x30, 0x80});
  ReadDecoded<AutoASN1_OBJECT>(reader, d2i_ASN1_OBJECT);
  auto algorithm = ReadDecoded<AutoX509_ALGOR>(reader, d2i_X509_ALGOR);
  const CertificateAndKey& pair = *ChooseRecipient(recipients.Get(), pairs);
  // Opens the encrypted content, so the reader now stands at the first piece of ciphertext.
  Expect(reader, {0xA0, 0x80});

  AutoPKCS7 structure = NewPKCS7();
  SetPKCS7Type(structure.Get(), kPKCS7EnvelopedType);
  PKCS7_ENVELOPE* envelope = structure.Get()->d.enveloped;
  // The stack and algorithm made with the structure are freed before being replaced, as nothing
  // else would free them. Detach then passes ownership to the structure, so each object is freed
  // once.
  FreeRecipients(envelope->recipientinfo);
  envelope->recipientinfo = recipients.Detach();
  FreeAlgorithm(envelope->enc_data->algorithm);
  envelope->enc_data->algorithm = algorithm.Detach();
  return std::make_unique<PKCS7Decryptor>(reader, std::move(structure), pair.key.Get(),
                                          pair.certificate.Get());
}
