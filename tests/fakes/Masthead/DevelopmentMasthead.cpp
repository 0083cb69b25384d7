/*
 * Prepares a development setup: a certificate hierarchy, the client settings that point to it, and
 * a signed masthead file. SeedDevelopmentMasthead runs the steps in order: load or create the key
 * pairs, write the trust anchors, fill in settings that are still empty, then keep or replace the
 * masthead. The masthead text is a multipart entity signed by the signer pair and written out as
 * S/MIME. State lives in files and settings, so later runs find what earlier ones left, and the
 * seed functions return a report of what they wrote or kept.
 */
#include "tests/fakes/Masthead/DevelopmentMasthead.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Files/FileReplacingDataSink.h"
#include "Shared/Portable/Vantreel/Files/MachineStateRoot.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoX509_STORE.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmSet.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/TrustAnchors.h"
#include "Shared/Portable/Vantreel/OpenSSL/SMIME/WriteSMIMESignedMessage.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"
#include "tests/fakes/PKI/TestCertificateBuilder.h"
#include "tests/fakes/PKI/TestSignature.h"

namespace {

constexpr char kPKIFolder[] = "development-pki";
// Named in the Content-Type header and used in the default body. A caller of SignedMastheadText
// that passes its own parts has to delimit them with this text.
constexpr char kBoundary[] = "development-masthead";

void StartOpenSSL() {
  // Makes the call repeatable, so each function that needs OpenSSL can start with it.
  if (!IsOpenSSLInitialized()) {
    InitializeOpenSSL(false);
  }
}

std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path.string());
  }
  std::ostringstream bytes;
  // An empty file inserts nothing and only sets the fail state of the string stream, so the result
  // is an empty string and not an error.
  bytes << in.rdbuf();
  return bytes.str();
}

// Writes the bytes through a file beside the target, flushed to the disk and renamed over it, so a
// reader never sees half and a crash never leaves an empty file.
void WriteWholeFile(const std::filesystem::path& path, const std::string& bytes,
                    mode_t mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  // A test's own seed files: not counted against any room.
  WriteRoom::Uncounted ownFile;
  FileReplacingDataSink sink(FileLocation(path.string()), ownFile);
  sink.Begin();
  sink.Write(bytes.data(), bytes.data() + bytes.size());
  sink.End();
  // Set after End, because the rename puts a new file at the path and a mode set earlier would
  // have gone with the old one.
  if (::chmod(path.c_str(), mode) != 0) {
    throw std::runtime_error("cannot set the mode of " + path.string());
  }
}

// The host of a URL "scheme://host[:port]/...".
std::string HostOf(const std::string& url) {
  const std::size_t start = url.find("://");
  const std::size_t from = start == std::string::npos ? 0 : start + 3;
  const std::size_t end = url.find_first_of(":/", from);
  return url.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

std::string KeyPEM(EVP_PKEY* key) { return PrivateKeyPEM(key); }

CertificateAndKey ReadPair(const std::filesystem::path& folder, const std::string& name) {
  CertificateAndKey pair;
  const std::string certificate = ReadWholeFile(folder / (name + ".pem"));
  const std::string key = ReadWholeFile(folder / (name + ".key"));
  // The BIO reads from the string's own memory without a copy, so the string has to outlive it.
  BIO* certificateBIO = BIO_new_mem_buf(certificate.data(), static_cast<int>(certificate.size()));
  pair.certificate = AutoX509(PEM_read_bio_X509(certificateBIO, nullptr, nullptr, nullptr));
  BIO_free(certificateBIO);
  BIO* keyBIO = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  pair.key = AutoEVP_PKEY(PEM_read_bio_PrivateKey(keyBIO, nullptr, nullptr, nullptr));
  BIO_free(keyBIO);
  // The PEM readers return null for text they cannot parse. The check waits until both BIOs are
  // freed, so the exception leaks neither.
  if (pair.certificate.Get() == nullptr || pair.key.Get() == nullptr) {
    throw std::runtime_error("cannot read the development certificate " + name);
  }
  return pair;
}

void WritePair(const std::filesystem::path& folder, const std::string& name,
               const CertificateAndKey& pair) {
  // The key can be read by its owner only; the certificate takes the default mode, as it is
  // public.
  WriteWholeFile(folder / (name + ".key"), KeyPEM(pair.key.Get()), 0600);
  WriteWholeFile(folder / (name + ".pem"), CertificatePEM(pair.certificate.Get()));
}

// LoadOrCreate wants a .pem and a .key for each of these names. A name added here also needs its
// WritePair call there, or the folder would never count as complete and the hierarchy would be
// made anew on each load.
const char* const kPairNames[] = {"root", "legacy-root", "registrar", "legacy-registrar",
                                  "signer"};

std::string ReadClientSetting(const char* variable) {
  AutoUString<UTF8> text;
  // The result of the call is not looked at: an empty text is what tells SeedClientSetting that it
  // may write.
  ReadConfigurationString(kClientSettings, "VYDRelay", "Cryptography", UText<UTF8>(variable), text);
  return text.Text().StdString();
}

// Writes the setting unless it holds a text; a line for the report when it wrote.
std::string SeedClientSetting(const char* variable, const std::string& value) {
  // A setting that already holds a text wins over the seed, and the empty return adds nothing to
  // the report.
  if (!ReadClientSetting(variable).empty()) {
    return "";
  }
  if (!WriteConfigurationString(kClientSettings, "VYDRelay", "Cryptography",
                                UText<UTF8>(variable), UText<UTF8>(value))) {
    throw std::runtime_error(std::string("cannot write the setting ") + variable);
  }
  return std::string("setting _VYDRelay_Cryptography_") + variable + "\n";
}

// The port a URL "scheme://host[:port]/..." names, its scheme's when it names none; 0 when it
// names no usable one.
unsigned PortOf(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) {
    return 0;
  }
  std::size_t at = scheme + 3;
  if (at < url.size() && url[at] == '[') {
    at = url.find(']', at);
    if (at == std::string::npos) {
      return 0;
    }
  }
  const std::size_t end = url.find_first_of("/?#", at);
  const std::size_t colon = url.find(':', at);
  // A colon after the end of the host and port belongs to the path or query and names no port.
  // When no end was found, end is npos, the largest value, so the comparison lets the colon
  // through.
  if (colon == std::string::npos || colon > end) {
    // The scheme is compared as a whole and in lower case: "https" gives 443, "http" gives 80 and
    // anything else 0.
    return url.compare(0, scheme, "https") == 0 ? 443 : url.compare(0, scheme, "http") == 0 ? 80 : 0;
  }
  const std::string digits = url.substr(colon + 1, end == std::string::npos ? end : end - colon - 1);
  // Digits only, and five at most, so std::stoul below can neither raise nor overflow.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  return static_cast<unsigned>(std::stoul(digits));
}

// The value of the header `name` (lower case) in the header block of a masthead's signed content.
std::string ContentHeader(const std::string& content, const std::string& name) {
  // Without a blank line the find gives npos, and the whole content is taken as headers.
  const std::string block = content.substr(0, content.find("\r\n\r\n"));
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t end = block.find("\r\n", start);
    // The last line has no line break left in the block, so it runs to the block's end, and the
    // step of 2 below then ends the loop.
    end = end == std::string::npos ? block.size() : end;
    const std::string line = block.substr(start, end - start);
    const std::size_t colon = line.find(':');
    std::string field = line.substr(0, colon);
    for (char& c : field) {
      // The cast to unsigned char is needed because std::tolower is undefined for negative values,
      // which a plain char may hold.
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // A line without a colon leaves its whole text in field, so the colon is asked for as well.
    // The first header with the name wins.
    if (colon != std::string::npos && field == name) {
      const std::size_t value = line.find_first_not_of(" \t", colon + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
    start = end + 2;
  }
  return "";
}

// What a masthead file already in place is, for the seed.
enum class MastheadKind {
  kUnreadable,   // not a signed message that can be taken apart (an empty file among them)
  kDevelopment,  // signed under the development root
  kOther,        // signed, but not under the development root: a deployment's own
};

// Tells the kinds apart in two steps: a message that does not parse is kUnreadable, and one that
// parses is verified against the two development roots. The gather URL is set for any message that
// parses, whoever signed it, and left untouched for an unreadable one.
MastheadKind ClassifyMasthead(const std::string& bytes, const DevelopmentPKI& pki,
                              std::string& gatherURL) {
  StartOpenSSL();
  SingleBIO input(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  // OpenSSL sets this only for a message whose content travels beside the signature. It stays null
  // otherwise, and the file then counts as unreadable.
  BIO* detached = nullptr;
  const AutoPKCS7 signature(input.Get() == nullptr ? nullptr
                                                   : SMIME_read_PKCS7(input.Get(), &detached));
  const SingleBIO content(detached);
  if (signature.Get() == nullptr || content.Get() == nullptr) {
    // A failure leaves entries in OpenSSL's error queue for this thread; they are cleared so that
    // a later caller does not take them for its own.
    ERR_clear_error();
    return MastheadKind::kUnreadable;
  }
  // The signed content, kept so that the gather URL is read whoever signed it.
  std::string signedContent;
  char chunk[4096];
  // This uses up the content BIO, which is why the verification below reads from a new one over
  // the kept bytes.
  for (int got; (got = BIO_read(content.Get(), chunk, sizeof chunk)) > 0;) {
    signedContent.append(chunk, static_cast<std::size_t>(got));
  }
  gatherURL = ContentHeader(signedContent, "x-plomet-site-gather-url");
  const AutoX509_STORE store = NewX509Store();
  X509_STORE_add_cert(store.Get(), pki.root.certificate.Get());
  X509_STORE_add_cert(store.Get(), pki.legacyRoot.certificate.Get());
  // PKCS7_verify would otherwise check the chain for the S/MIME signing purpose.
  X509_STORE_set_purpose(store.Get(), X509_PURPOSE_ANY);
  SingleBIO again(BIO_new_mem_buf(signedContent.data(), static_cast<int>(signedContent.size())));
  // No further certificates are passed in, so the signer's and the registrar's have to come from
  // the message itself. Any result but 1 gives kOther, whatever the cause, and the seed then
  // leaves the file alone.
  if (PKCS7_verify(signature.Get(), nullptr, store.Get(), again.Get(), nullptr, PKCS7_BINARY) !=
      1) {
    ERR_clear_error();
    return MastheadKind::kOther;
  }
  return MastheadKind::kDevelopment;
}

}  // namespace

// All or nothing: the five pairs are read back only when all ten files exist. If one is missing,
// the whole hierarchy is made again and written over the rest, since the certificates are issued
// by one another and a new root would not fit an old registrar.
DevelopmentPKI DevelopmentPKI::LoadOrCreate(const std::string& folderText) {
  StartOpenSSL();
  const std::filesystem::path folder(folderText);
  bool complete = true;
  for (const char* name : kPairNames) {
    complete = complete && std::filesystem::exists(folder / (std::string(name) + ".pem")) &&
               std::filesystem::exists(folder / (std::string(name) + ".key"));
  }
  DevelopmentPKI pki;
  if (complete) {
    pki.root = ReadPair(folder, "root");
    pki.legacyRoot = ReadPair(folder, "legacy-root");
    pki.registrar = ReadPair(folder, "registrar");
    pki.legacyRegistrar = ReadPair(folder, "legacy-registrar");
    pki.signer = ReadPair(folder, "signer");
    return pki;
  }
  pki.root = TestCertificateBuilder().Subject({{13, "Development Root"}}).Serial(1).CA().Build();
  pki.legacyRoot =
      TestCertificateBuilder().Subject({{13, "Development Legacy Root"}}).Serial(1).CA().Build();
  // Built from the same prefix that SeedDevelopmentMasthead stores as ActionRegistrarPrefix1, so
  // the registrar's name and the setting agree. Both registrars carry this name; they differ in
  // the root that issued them.
  const std::string registrarName = std::string(kDevelopmentActionRegistrarPrefix) + " Relay";
  pki.registrar = TestCertificateBuilder()
                      .Subject({{13, registrarName}})
                      .Serial(2)
                      .CA()
                      .IssuedBy(pki.root)
                      .Build();
  pki.legacyRegistrar = TestCertificateBuilder()
                            .Subject({{13, registrarName}})
                            .Serial(2)
                            .CA()
                            .IssuedBy(pki.legacyRoot)
                            .Build();
  // Issued by the registrar and not marked as a CA. The host in its name comes from
  // kDevelopmentGatherURL when the pair is made, not from the gather URL that a masthead later
  // names.
  pki.signer = TestCertificateBuilder()
                   .Subject({{13, "Development Action Site"},
                             {17, "Development Site"},
                             {kNameNID, "Server:" + HostOf(kDevelopmentGatherURL)}})
                   .Serial(3)
                   .IssuedBy(pki.registrar)
                   .Build();
  // The folder is made and limited to its owner before the first private key goes into it.
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  WritePair(folder, "root", pki.root);
  WritePair(folder, "legacy-root", pki.legacyRoot);
  WritePair(folder, "registrar", pki.registrar);
  WritePair(folder, "legacy-registrar", pki.legacyRegistrar);
  // Written last, and its certificate after its key, so in a folder that began empty signer.pem
  // appears only once the other pairs are in place. SeedDevelopmentMasthead looks for that file.
  WritePair(folder, "signer", pki.signer);
  return pki;
}

std::string DevelopmentPKI::TrustAnchorsPEM() const {
  // The roots and the registrars under them, as PEM blocks one after the other; the signer's
  // certificate is not an anchor and stays out.
  return CertificatePEM(root.certificate.Get()) + CertificatePEM(legacyRoot.certificate.Get()) +
         CertificatePEM(registrar.certificate.Get()) +
         CertificatePEM(legacyRegistrar.certificate.Get());
}

// Each header ends in a line break, but the blank line that closes the block is left to
// SignedMastheadText. ClassifyMasthead reads the gather URL back by the name used here.
std::string DevelopmentMastheadHeaders(const std::string& gatherURL) {
  return "x-plomet-site-gather-url: " + gatherURL +
         "\r\n"
         "x-plomet-site-name: actionsite\r\n"
         "organization: Development Site\r\n"
         "x-plomet-site-serial-number: 1\r\n";
}

std::string SignedMastheadText(const CertificateAndKey& signer, const std::vector<X509*>& chain,
                               const std::string& headers, const std::string& parts) {
  StartOpenSSL();
  // Empty parts stand for a default body with a single text part, closed by the final boundary.
  const std::string body =
      !parts.empty() ? parts
                     : std::string("--") + kBoundary +
                           "\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n"
                           "The development action site.\r\n--" +
                           kBoundary + "--\r\n";
  // The line break after the headers makes the blank line that ends the block, so headers that are
  // not empty have to end in one of their own.
  const std::string entity =
      std::string("Content-Type: multipart/related; type=\"application/x-plomet-site-masthead\"; "
                  "boundary=\"") +
      kBoundary + "\"\r\n" + headers + "\r\n" + body;
  // The signature covers exactly these bytes, and the same string is written into the message
  // below; a change between the two calls would break verification.
  const AutoPKCS7 signature = SignDetachedForTest(entity, {{signer, EVP_sha256()}}, chain);
  std::string message;
  StringReceiver output(message);
  // The hash named here has to match the EVP_sha256 digest used for the signature above.
  WriteSMIMESignedMessage(output, entity, signature.Get(), HashAlgorithmSet(kSHA256NID));
  return message;
}

std::string DevelopmentMastheadText(const DevelopmentPKI& pki, const std::string& headers,
                                    const std::string& parts) {
  // The registrar's certificate goes along to link the signer to the root; ClassifyMasthead is
  // given the roots alone.
  return SignedMastheadText(pki.signer, {pki.registrar.certificate.Get()}, headers, parts);
}

std::string DevelopmentGatherURL(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/cgi-bin/bfgather.exe/actionsite";
}

// Gives each of the two applications a storage path unless it already has one, and reports only
// the paths it wrote. A failed write raises, and a path written before it stays.
std::string SeedStoragePaths() {
  std::string report;
  for (const auto& [application, folder] :
       {std::pair<const char*, const char*>{"Dazovevari Ruruvo", "server"},
        std::pair<const char*, const char*>{"DididaririRaderi", "client"}}) {
    AutoUString<UTF8> path;
    ReadConfigurationString(kMachineSettings, application, "GlobalOptions", "StoragePath", path);
    if (!path.IsEmpty()) {
      continue;
    }
    if (!WriteConfigurationString(kMachineSettings, application, "GlobalOptions", "StoragePath",
                                  folder)) {
      throw std::runtime_error(std::string("cannot write the setting ") + application +
                               "\\GlobalOptions\\StoragePath");
    }
    report +=
        std::string("setting ") + application + "\\GlobalOptions\\StoragePath " + folder + "\n";
  }
  return report;
}

// May be run again: pairs, anchors and settings already in place are kept, and a development
// masthead is rewritten only when its port differs from the port of the given URL.
std::string SeedDevelopmentMasthead(const std::string& gatherURL) {
  const std::filesystem::path root(MachineStateRoot().Text().StdString());
  const std::filesystem::path folder = root / kPKIFolder;
  // Asked before the load, which itself writes this file when it makes the hierarchy.
  const bool made = !std::filesystem::exists(folder / "signer.pem");
  const DevelopmentPKI pki = DevelopmentPKI::LoadOrCreate(folder.string());
  std::string report = made ? "development hierarchy " + folder.string() + "\n" : "";

  const std::filesystem::path anchors = folder / "trust-anchors.pem";
  if (!std::filesystem::exists(anchors)) {
    WriteWholeFile(anchors, pki.TrustAnchorsPEM());
    report += "trust anchors " + anchors.string() + "\n";
  }
  report += SeedClientSetting("TrustAnchorsFile", anchors.string());
  report += SeedClientSetting("ActionRegistrarPrefix1", kDevelopmentActionRegistrarPrefix);
  report += SeedClientSetting("EnterpriseRegistrarPrefix", kDevelopmentEnterpriseRegistrarPrefix);
  report += SeedClientSetting("ConsumerRegistrationName", kDevelopmentConsumerRegistrationName);

  const std::filesystem::path masthead =
      std::filesystem::path(GetClientStorageLocation().Text().StdString()) / "ActionSite.apmm";
  // Stays empty when there was no masthead, so the last report line then speaks of a plain write.
  std::string replacing;
  if (std::filesystem::exists(masthead)) {
    std::string named;
    switch (ClassifyMasthead(ReadWholeFile(masthead), pki, named)) {
      case MastheadKind::kOther:
        // Not the seed's to replace; said now, so that the relay's refusal of it has a cause.
        report += "masthead " + masthead.string() + " kept: it is not signed under the " +
                  "development root " + (folder / "root.pem").string() +
                  ", so the relay accepts it only if the trust anchors of "
                  "_VYDRelay_Cryptography_TrustAnchorsFile hold its root";
        // The port is mentioned only when the file names a gather URL and its port differs, as the
        // relay would then listen elsewhere than the masthead says.
        if (!named.empty() && PortOf(named) != PortOf(gatherURL)) {
          report += "; it names port " + std::to_string(PortOf(named)) + ", and the relay's is " +
                    std::to_string(PortOf(gatherURL));
        }
        return report + "\n";
      case MastheadKind::kUnreadable:
        replacing = " (replacing one that could not be read)";
        break;
      case MastheadKind::kDevelopment:
        // Only the ports are compared, not host or path. A file for port 80 is replaced when the
        // relay's URL names 52311, while one that already names 52311 is kept and adds no line.
        if (PortOf(named) == PortOf(gatherURL)) {
          return report;
        }
        replacing = " (replacing one for " + named + ")";
        break;
    }
  }
  // Reached when there was no masthead, when it could not be read, or when a development one named
  // another port.
  WriteWholeFile(masthead, DevelopmentMastheadText(pki, DevelopmentMastheadHeaders(gatherURL)));
  report += "masthead " + masthead.string() + replacing + "\n";
  return report;
}
