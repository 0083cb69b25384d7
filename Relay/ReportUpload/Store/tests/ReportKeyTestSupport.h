#pragma once
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <string>

#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Formats/CompressedFileWriter.h"
#include "tests/fakes/PKI/EncryptedFileTestSupport.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/PKI/TestCertificateBuilder.h"
#include "tests/fakes/PKI/TestPKI.h"

// Keys, key files and containers for the tests of report intake (EncryptForTest makes encrypted
// reports). The recipient is the test
// PKI's RSA encryption certificate (PKCS#7 key transport takes RSA keys only).

inline constexpr std::filesystem::perms kOwnerOnly =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Points the key directory setting at `directory`.
inline void SetKeyDirectory(const std::string& directory) {
  WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "PostResults",
                           "Encryption Keys Directory", directory);
}

// A key file as operators make them: the private key's PEM text, then the certificate's.
inline void WriteKeyFile(const std::string& path, const CertificateAndKey& pair,
                         std::filesystem::perms mode = kOwnerOnly) {
  const std::string text = PrivateKeyPEM(pair.key.Get()) + CertificatePEM(pair.certificate.Get());
  std::FILE* file = std::fopen(path.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
  std::filesystem::permissions(path, mode);
}

// The private key's PEM text protected by a pass phrase.
inline std::string ProtectedKeyPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  char phrase[] = "secret";
  PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), phrase, 6, nullptr, nullptr);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return text;
}

// The bytes as a "##SC001" container.
inline std::string CompressForTest(const std::string& content) {
  std::string container;
  StringReceiver output(container);
  CompressedFileWriter writer;
  writer.SetTarget(output);
  writer.Begin();
  writer.Write(content.data(), content.data() + content.size());
  writer.End();
  return container;
}
