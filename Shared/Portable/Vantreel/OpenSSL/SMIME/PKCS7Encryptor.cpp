/*
 * Pushes plain bytes through a libcrypto cipher chain into a chunk encoder and on to the raw
 * output. Init only stores its arguments; Begin builds the structure and the chain, Write feeds
 * the chain, and End flushes and closes it, so the calls must come in that order. The header and
 * the closing zeros go straight to the raw output, while the encoder writes through passThrough_,
 * so its own Begin and End do not reach that output.
 */
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/PKCS7Encryptor.h"

#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <string>

#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/PKCS7Calls.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/DataWriterBIO.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/SMIMEASN1.h"

namespace {

// The DER of a value that i2d writes (ASN1Encode_Failed when it cannot).
template <class Encode>
std::string DER(Encode&& encode) {
  // A null pointer makes i2d allocate the buffer, which is this function's to free.
  unsigned char* der = nullptr;
  const int length = encode(&der);
  if (length <= 0 || der == nullptr) {
    throw ASN1Encode_Failed();
  }
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

void Put(DataReceiver& output, const std::string& bytes) {
  output.Write(bytes.data(), bytes.data() + bytes.size());
}

constexpr char kIndefiniteSequence[] = {'\x30', '\x80'};
constexpr char kIndefiniteExplicitContent[] = {'\xA0', '\x80'};
// One 00 00 pair for each indefinite length the header opens: 30 80, A0 80, 30 80 and 30 80 make
// four, so 8 bytes. The encoder closes its own string.
constexpr char kEndsOfContents[8] = {};

}  // namespace

PKCS7Encryptor::PKCS7Encryptor() { encoder_.SetOutput(passThrough_); }

PKCS7Encryptor::~PKCS7Encryptor() = default;

void PKCS7Encryptor::Init(DataReceiver& rawOutput, const stack_st_X509* recipients,
                          const EVP_CIPHER* cipher) {
  rawOutput_ = &rawOutput;
  passThrough_.SetTarget(rawOutput);
  recipients_ = recipients;
  cipher_ = cipher;
}

void PKCS7Encryptor::Begin() {
  cipherChain_.Reset();
  writer_.reset();
  structure_ = NewPKCS7();
  // The type must be set first: libcrypto takes a cipher or a recipient only on a structure of a
  // fitting type.
  SetPKCS7Type(structure_.Get(), kPKCS7EnvelopedType);
  SetPKCS7Cipher(structure_.Get(), cipher_);
  for (int index = 0; index < sk_X509_num(recipients_); ++index) {
    AddPKCS7Recipient(structure_.Get(), sk_X509_value(recipients_, index));
  }
  writer_ = std::make_unique<DataWriterBIO>(encoder_);
  AutoBIO tail = writer_->NewReference();
  // This fills in the encrypted keys and the IV that WriteHeader encodes, so the header cannot be
  // written earlier.
  cipherChain_ = PKCS7DataInit(structure_.Get(), tail);
  rawOutput_->Begin();
  WriteHeader();
  encoder_.Begin();
}

void PKCS7Encryptor::WriteHeader() {
  PKCS7* structure = structure_.Get();
  const PKCS7_ENVELOPE* envelope = structure->d.enveloped;
  const PKCS7_ENC_CONTENT* content = envelope->enc_data;
  std::string header(kIndefiniteSequence, sizeof kIndefiniteSequence);
  header += DER([&](unsigned char** out) { return i2d_ASN1_OBJECT(structure->type, out); });
  header.append(kIndefiniteExplicitContent, sizeof kIndefiniteExplicitContent);
  header.append(kIndefiniteSequence, sizeof kIndefiniteSequence);
  header += DER([&](unsigned char** out) { return i2d_ASN1_INTEGER(envelope->version, out); });
  header += DER([&](unsigned char** out) {
    return ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(envelope->recipientinfo), out,
                         ASN1_ITEM_rptr(VYD_RECIPIENT_INFOS));
  });
  header.append(kIndefiniteSequence, sizeof kIndefiniteSequence);
  header += DER([&](unsigned char** out) { return i2d_ASN1_OBJECT(content->content_type, out); });
  header += DER([&](unsigned char** out) { return i2d_X509_ALGOR(content->algorithm, out); });
  Put(*rawOutput_, header);
}

void PKCS7Encryptor::Write(const char* begin, const char* end) {
  writer_->Guard([&] {
    while (end > begin) {
      const int length = static_cast<int>(std::min<std::ptrdiff_t>(end - begin, INT_MAX));
      const int written = BIO_write(cipherChain_.Get(), begin, length);
      RequirePositive<BIOWriteFailed>(written);
      // BIO_write may take less than offered, so the loop advances by what was written.
      begin += written;
    }
  });
}

void PKCS7Encryptor::End() {
  // The flush makes the cipher emit its final padded block, which must reach the encoder before
  // its End closes the string.
  writer_->Guard([&] { RequirePositive<FlushBIOFailed>(BIO_flush(cipherChain_.Get())); });
  encoder_.End();
  rawOutput_->Write(kEndsOfContents, kEndsOfContents + sizeof kEndsOfContents);
  rawOutput_->End();
  cipherChain_.Reset();
  writer_.reset();
  structure_.Reset();
}
