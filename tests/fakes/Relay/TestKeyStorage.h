#pragma once
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/Platform/DataProtection.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"
#include "tests/fakes/PKI/TestCertificateBuilder.h"
#include "tests/fakes/PKI/TestPKI.h"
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

// A legacy client certificate: the test PKI's computer key, issued by its root.
inline CertificateAndKey LegacyComputerForTest() {
  const TestPKI& pki = TestPKI::Instance();
  return TestCertificateBuilder()
      .Subject({{NID_commonName, "Relay Test Legacy Computer"}})
      .Serial(40)
      .Key(pki.Computer().key.Get())
      .IssuedBy(pki.Root())
      .Build();
}

// The computer's certificate signed with SHA-1, which libssl refuses at its default level.
inline CertificateAndKey SHA1ComputerForTest() {
  const TestPKI& pki = TestPKI::Instance();
  return TestCertificateBuilder()
      .Subject({{NID_commonName, "Relay Test SHA-1 Computer"}})
      .Serial(41)
      .Key(pki.Computer().key.Get())
      .IssuedBy(pki.ClientCA())
      .Digest(EVP_sha1())
      .Build();
}

// The paths of the files in the state root's temporary folder.
inline std::vector<std::string> TemporaryFiles(const ScratchDirectory& scratch) {
  std::vector<std::string> paths;
  if (std::filesystem::is_directory(scratch.Path("tmp"))) {
    for (const auto& entry : std::filesystem::directory_iterator(scratch.Path("tmp"))) {
      paths.push_back(entry.path().string());
    }
  }
  return paths;
}
