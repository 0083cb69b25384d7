/*
 * Writes a clear-signed message to a receiver in order: the header, the entity, then the detached
 * signature in Base64. One random boundary, announced in the header, separates the parts. The
 * signature must already have been made over exactly the entity's bytes, because nothing is signed
 * here.
 */
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/WriteSMIMESignedMessage.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <string>

#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/OpenSSL/PKCS7Calls.h"
#include "Shared/Portable/Vantreel/OpenSSL/RandomBytes.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/DataWriterBIO.h"

namespace {

constexpr std::size_t kBoundaryRandomBytes = 16;

// Each random byte gives two hexadecimal digits, high half first, so 0xA7 becomes "A7". With the
// four dashes the 16 bytes make a boundary of 36 characters.
std::string MakeBoundary() {
  unsigned char random[kBoundaryRandomBytes];
  RandomBytes(random, sizeof random);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string boundary = "----";
  for (const unsigned char byte : random) {
    boundary += kDigits[byte >> 4];
    boundary += kDigits[byte & 0x0F];
  }
  return boundary;
}

std::string MicAlg(const HashAlgorithmSet& digests) {
  std::string micalg;
  // The order is fixed by this list, not by the set: both digests give "SHA1,SHA256". A digest
  // outside the list is left out.
  for (const std::int32_t nid : {kSHA1NID, kSHA256NID}) {
    if (digests.Contains(nid)) {
      if (!micalg.empty()) {
        micalg += ',';
      }
      micalg += OBJ_nid2sn(nid);
    }
  }
  return micalg;
}

void Put(DataReceiver& output, const std::string& text) {
  output.Write(text.data(), text.data() + text.size());
}

// The DER of the signature in Base64 lines ended by LF, through libcrypto's Base64 stage.
void WriteSignatureBase64(DataReceiver& output, PKCS7* signature) {
  DataWriterBIO writer(output);
  AutoBIO chain(BIO_new(BIO_f_base64()));
  if (!chain) {
    throw NewBIOFailed();
  }
  // The Base64 filter sits above the writer, so DER written to the chain reaches the output
  // already encoded.
  BIO_push(chain.Get(), writer.NewReference().Detach());
  writer.Guard([&] {
    WritePKCS7DER(chain.Get(), signature);
    // Base64 encodes three bytes at a time, so the filter may still hold the last ones; without
    // the flush the signature would be cut short.
    RequirePositive<FlushBIOFailed>(BIO_flush(chain.Get()));
  });
}

}  // namespace

// The digests should include those the signers used, since SignedMessageMaker computes only what
// "micalg" names and skips other signers.
void WriteSMIMESignedMessage(DataReceiver& output, UText<UTF8> entity, PKCS7* signature,
                             const HashAlgorithmSet& digests) {
  const std::string boundary = MakeBoundary();
  output.Begin();
  Put(output,
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/signed; protocol=\"application/x-pkcs7-signature\"; "
      "micalg=\"" +
          MicAlg(digests) + "\"; boundary=\"" + boundary +
          "\"\r\n"
          "\r\n"
          "This is an S/MIME signed message\r\n"
          "\r\n--" +
          boundary + "\r\n");
  // The entity goes out unchanged because the signature covers these bytes. The CR LF written
  // after it belongs to the boundary line, not to the signed content.
  output.Write(entity.begin(), entity.end());
  Put(output, "\r\n--" + boundary +
                  "\r\n"
                  "Content-Type: application/x-pkcs7-signature; name=\"smime.p7s\"\r\n"
                  "Content-Transfer-Encoding: base64\r\n"
                  "Content-Disposition: attachment; filename=\"smime.p7s\"\r\n"
                  "\r\n");
  WriteSignatureBase64(output, signature);
  Put(output, "\r\n--" + boundary + "--\r\n");
  output.End();
}
