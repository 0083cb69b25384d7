#include "Shared/Portable/Vantreel/OpenSSL/ClientTLSContext.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoX509_STORE.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/SubjectNameFields.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"
#include "Shared/Portable/Vantreel/Settings/ParentComputerIDRecord.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

// What the verification callbacks need during the handshake, kept with the context and freed with
// it.
struct HostCheck {
  std::string host;  // without IPv6 brackets
  bool isAddress = false;
  CertificateVerifyFunction verifyFunction = nullptr;
  void* verifyArgument = nullptr;
  bool checkHost = false;
  bool verifyPeer = true;
  // Empty unless the server is the relay's parent.
  std::string parentURL;
  // Set where the parent's ComputerID may be recorded from this connection.
  bool (*isCurrentParent)(UText<UTF8> parentURL) = nullptr;
  RefusedServerCertificate* refusal = nullptr;
};

void FreeHostCheck(void*, void* data, CRYPTO_EX_DATA*, int, long, void*) noexcept {
  delete static_cast<HostCheck*>(data);
}

int HostCheckIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeHostCheck);
  return index;
}

bool IsAddressText(const std::string& host) {
  ASN1_OCTET_STRING* address = a2i_IPADDRESS(host.c_str());
  const bool isAddress = address != nullptr;
  ASN1_OCTET_STRING_free(address);
  ERR_clear_error();
  return isAddress;
}

// A host as certificates name it: an IPv6 address without its URL brackets.
std::string Unbracketed(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

void SetHost(HostCheck& check, UText<UTF8> host) {
  check.host = Unbracketed(host.StdString());
  check.isAddress = IsAddressText(check.host);
}

bool NamesAnyHost(X509* certificate) {
  GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  bool namesHost = false;
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const int type = sk_GENERAL_NAME_value(names, i)->type;
    namesHost = namesHost || type == GEN_DNS || type == GEN_IPADD;
  }
  GENERAL_NAMES_free(names);
  return namesHost;
}

bool MatchesHost(X509* certificate, const HostCheck& check) {
  if (!NamesAnyHost(certificate)) {
    return true;
  }
  const int matched = check.isAddress
                          ? X509_check_ip_asc(certificate, check.host.c_str(), 0)
                          : X509_check_host(certificate, check.host.data(), check.host.size(),
                                            X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr);
  return matched == 1;
}

bool RefuseAsHostMismatch(X509_STORE_CTX* storeContext, const HostCheck& check) {
  X509_STORE_CTX_set_error(storeContext, check.isAddress ? X509_V_ERR_IP_ADDRESS_MISMATCH
                                                         : X509_V_ERR_HOSTNAME_MISMATCH);
  return false;
}

void LogParentRefusal(const HostCheck& check, UInt64 offered,
                      const std::optional<std::uint64_t>& recorded) {
  LogMessage line(kCriticalChannel);
  line << "Refused the certificate of the parent relay at " << UText<UTF8>(check.parentURL)
       << ": it names ComputerID " << offered;
  if (recorded.has_value()) {
    line << ", while the parent recorded for that URL is ComputerID " << *recorded;
  } else {
    line << ", and no parent is recorded for that URL";
  }
}

// Whether the leaf, which named no other host, is the parent's: it names this host, its "Server:"
// is this host, or it is the certificate of the computer recorded as the parent (recorded now when
// `mayRecord` and none is).
bool IdentifiesParent(X509_STORE_CTX* storeContext, X509* leaf, const HostCheck& check,
                      bool mayRecord) {
  if (NamesAnyHost(leaf)) {
    return true;
  }
  const std::string server = Unbracketed(SubjectServer(leaf).Text().StdString());
  if (!server.empty() && TextEqualsIgnoringCase(UText<UTF8>(server), UText<UTF8>(check.host))) {
    return true;
  }
  UInt64 offered = 0;
  if (!IsComputerClientCertificate(leaf) ||
      ParseDecimal(FindSubjectNameField(leaf, kSubjectComputerIDPrefix).Text(), offered) !=
          NumeralStatus::kValid) {
    return RefuseAsHostMismatch(storeContext, check);
  }
  const UText<UTF8> url(check.parentURL);
  const ParentComputerIDLookup lookup =
      mayRecord ? RecordParentComputerIDOnFirstUse(url, offered, check.isCurrentParent)
                : ParentComputerIDLookup{RecordedParentComputerID(url)};
  if (lookup.computerID == offered) {
    if (lookup.recordedNow) {
      LogMessage(kCriticalChannel)
          << "Recorded ComputerID " << offered << " as the parent relay at " << url;
    }
    return true;
  }
  LogParentRefusal(check, offered, lookup.computerID);
  X509_STORE_CTX_set_error(storeContext, X509_V_ERR_APPLICATION_VERIFICATION);
  return false;
}

// The checks of a verified chain's leaf: it names no other host, and a parent's identifies it.
// Without verifyPeer libssl ignores the outcome, so nothing is judged (nor recorded).
bool CheckLeaf(X509_STORE_CTX* storeContext, X509* leaf, const HostCheck& check,
               bool libraryVerified) {
  if (!check.verifyPeer || !check.checkHost || leaf == nullptr) {
    return true;
  }
  if (!MatchesHost(leaf, check)) {
    return RefuseAsHostMismatch(storeContext, check);
  }
  if (check.parentURL.empty()) {
    return true;
  }
  return IdentifiesParent(storeContext, leaf, check,
                          libraryVerified && check.isCurrentParent != nullptr);
}

// A name of a peer's certificate as a line may show it: printable ASCII, at most 64 bytes.
std::string ShownName(X509_NAME* name) {
  std::string shown;
  const int index = name != nullptr ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
  if (index < 0) {
    return shown;
  }
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  const unsigned char* bytes = ASN1_STRING_get0_data(data);
  const int length = ASN1_STRING_length(data);
  for (int i = 0; i < length && shown.size() < 64; ++i) {
    shown.push_back(bytes[i] >= 0x20 && bytes[i] <= 0x7E ? static_cast<char>(bytes[i]) : '?');
  }
  return shown;
}

// Writes what the verification refused to the connection's record, when it has one.
void RecordRefusal(X509_STORE_CTX* storeContext, const HostCheck& check) noexcept {
  if (check.refusal == nullptr) {
    return;
  }
  try {
    RefusedServerCertificate refused;
    refused.refused = true;
    refused.error = X509_STORE_CTX_get_error(storeContext);
    X509* leaf = X509_STORE_CTX_get0_cert(storeContext);
    if (leaf != nullptr) {
      refused.subject = ShownName(X509_get_subject_name(leaf));
      refused.issuer = ShownName(X509_get_issuer_name(leaf));
      EVP_PKEY* key = X509_get0_pubkey(leaf);
      refused.selfSigned = X509_check_issued(leaf, leaf) == X509_V_OK && key != nullptr &&
                           X509_verify(leaf, key) == 1;
      refused.namesHosts = NamesAnyHost(leaf);
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      if (X509_digest(leaf, EVP_sha256(), digest, &length) == 1) {
        constexpr char kHex[] = "0123456789abcdef";
        for (unsigned int i = 0; i < length; ++i) {
          refused.fingerprint.push_back(kHex[digest[i] >> 4]);
          refused.fingerprint.push_back(kHex[digest[i] & 15]);
        }
      }
    }
    ERR_clear_error();
    *check.refusal = std::move(refused);
  } catch (...) {
    // The record is lost; the refusal stands.
  }
}

// libssl's whole verification of the server's chain: the caller's function or the library's own,
// then the leaf checks once the whole chain passed (nothing is recorded from a chain that fails
// later). A C boundary, so an exception refuses the chain.
int CertVerifyCallback(X509_STORE_CTX* storeContext, void* argument) noexcept {
  const HostCheck& check = *static_cast<const HostCheck*>(argument);
  try {
    const bool libraryVerifies = check.verifyFunction == nullptr;
    const bool chainVerified = libraryVerifies
                                   ? X509_verify_cert(storeContext) == 1
                                   : check.verifyFunction(storeContext, check.verifyArgument);
    if (!chainVerified ||
        !CheckLeaf(storeContext, X509_STORE_CTX_get0_cert(storeContext), check, libraryVerifies)) {
      RecordRefusal(storeContext, check);
      return 0;
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

}  // namespace

bool IsComputerClientCertificate(X509* certificate) {
  return !FindSubjectNameField(certificate, kSubjectComputerIDPrefix).IsEmpty() &&
         SubjectServer(certificate).IsEmpty();
}

bool CertificateMatchesHost(X509* certificate, UText<UTF8> host) {
  HostCheck check;
  SetHost(check, host);
  return MatchesHost(certificate, check);
}

void ConfigureClientTLSContext(SSL_CTX* context, const ClientTLSSettings& settings) {
  auto check = std::make_unique<HostCheck>();
  SetHost(*check, settings.host);
  check->verifyFunction = settings.verifyFunction;
  check->verifyArgument = settings.verifyArgument;
  check->checkHost = settings.verifyHost;
  check->verifyPeer = settings.verifyPeer;
  check->parentURL = settings.parentURL.StdString();
  check->isCurrentParent = settings.isCurrentParent;
  check->refusal = settings.refusal;
  HostCheck* kept = check.get();
  HostCheck* previous = static_cast<HostCheck*>(SSL_CTX_get_ex_data(context, HostCheckIndex()));
  RequireOpenSSLSuccess(SSL_CTX_set_ex_data(context, HostCheckIndex(), kept));
  check.release();
  delete previous;

  SSL_CTX_set_cert_verify_callback(context, CertVerifyCallback, kept);
  if (settings.clientCertificate != nullptr && settings.clientPrivateKey != nullptr) {
    RequireOpenSSLSuccess(SSL_CTX_use_certificate(context, settings.clientCertificate));
    RequireOpenSSLSuccess(SSL_CTX_use_PrivateKey(context, settings.clientPrivateKey));
    if (settings.clientChainCertificate != nullptr) {
      AutoX509 chainCopy = DuplicateX509(settings.clientChainCertificate);
      RequireOpenSSLSuccess(
          static_cast<int>(SSL_CTX_add_extra_chain_cert(context, chainCopy.Get())));
      chainCopy.Detach();
    }
  }
  if (settings.extraTrustedCertificate != nullptr) {
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    if (!StoreContainsCertificate(store, settings.extraTrustedCertificate)) {
      AddCertificateToStore(store, settings.extraTrustedCertificate);
    }
  }
  if (settings.tls12Only) {
    RequireOpenSSLSuccess(SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION));
  }
  if (SSL_CTX_set_cipher_list(context, "HIGH:!RC4:!EXP:!aNULL:!eNULL") == 0) {
    ERR_clear_error();
  }
}
