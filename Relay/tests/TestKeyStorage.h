#pragma once
#include <filesystem>
#include <string>

#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/Platform/DataProtection.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"
#include "tests/fakes/PKI/TestCertificateBuilder.h"
#include "tests/fakes/ScratchDirectory.h"

// The local client's key storage in a scratch state root: sets the client storage path ("client"
// under the root) and writes the credential files the relay's server reads, as a key exchange
// leaves them. The key file is protected under the scratch root's machine key.
class TestKeyStorage {
 public:
  static constexpr const char* kCertificate = "__ClientCertificate.crt";
  static constexpr const char* kCACertificate = "__ClientCACertificate.crt";
  static constexpr const char* kLegacyCertificate = "__ClientCertLegacy.crt";
  static constexpr const char* kLegacyCACertificate = "__ClientCACertLegacy.crt";
  static constexpr const char* kKey = "__EncryptedClientKey.pvk";

  // The scratch root must be the process's state root (VYD_ROOT) while this is used.
  explicit TestKeyStorage(const ScratchDirectory& scratch) : scratch_(scratch) {
    WriteConfigurationString(kMachineSettings, "DididaririRaderi", "GlobalOptions", "StoragePath",
                             "client");
    std::filesystem::create_directories(scratch_.Path("client/KeyStorage"));
  }

  // The path of a key storage file, as the relay names it in its lines.
  std::string Path(const std::string& name) const {
    return GetKeyStorageFile(UText<UTF8>(name)).Text().StdString();
  }
  void Write(const std::string& name, const std::string& bytes) const {
    WriteFile(Path(name), bytes);
  }
  void WriteCertificate(const std::string& name, X509* certificate) const {
    Write(name, CertificatePEM(certificate));
  }
  // The key protected at rest, as the client stores it.
  void WriteKey(EVP_PKEY* key) const {
    const ByteVector blob = ProtectData(PrivateKeyPEM(key));
    Write(kKey, std::string(blob.begin(), blob.end()));
  }
  // The current pair and the key.
  void WriteCurrent(X509* certificate, X509* caCertificate, EVP_PKEY* key) const {
    WriteCertificate(kCertificate, certificate);
    WriteCertificate(kCACertificate, caCertificate);
    WriteKey(key);
  }
  void Remove(const std::string& name) const { std::filesystem::remove(Path(name)); }

 private:
  const ScratchDirectory& scratch_;
};
