#include "Shared/Portable/Vantreel/OpenSSL/ClientTLSContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "Shared/Portable/Vantreel/OpenSSL/AutoX509_STORE.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/SubjectNameFields.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"

namespace {

// What the verification callbacks need during the handshake, kept with the context and freed with
// it.
struct HostCheck {
  std::string host;  // without IPv6 brackets
  bool isAddress = false;
  CertificateVerifyFunction verifyFunction = nullptr;
  void* verifyArgument = nullptr;
  bool checkHost = false;
  bool refuseComputerCertificate = false;
};

void FreeHostCheck(void*, void* data, CRYPTO_EX_DATA*, int, long, void*) noexcept {
  delete static_cast<HostCheck*>(data);
}

int HostCheckIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeHostCheck);
  return index;
}

const HostCheck* HostCheckOf(X509_STORE_CTX* storeContext) noexcept {
  const SSL* connection = static_cast<const SSL*>(
      X509_STORE_CTX_get_ex_data(storeContext, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (connection == nullptr) {
    return nullptr;
  }
  return static_cast<const HostCheck*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(connection), HostCheckIndex()));
}

bool IsAddressText(const std::string& host) {
  ASN1_OCTET_STRING* address = a2i_IPADDRESS(host.c_str());
  const bool isAddress = address != nullptr;
  ASN1_OCTET_STRING_free(address);
  ERR_clear_error();
  return isAddress;
}

// The host as the certificate names it: an IPv6 address without its URL brackets.
void SetHost(HostCheck& check, UText<UTF8> host) {
  check.host = host.StdString();
  if (check.host.size() >= 2 && check.host.front() == '[' && check.host.back() == ']') {
    check.host = check.host.substr(1, check.host.size() - 2);
  }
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

// Refuses the leaf when it names hosts and not this one, or when it is a computer's client
// certificate where the server may not present one.
bool CheckLeaf(X509_STORE_CTX* storeContext, X509* leaf, const HostCheck& check) {
  if (!check.checkHost || leaf == nullptr) {
    return true;
  }
  if (check.refuseComputerCertificate && IsComputerClientCertificate(leaf)) {
    X509_STORE_CTX_set_error(storeContext, X509_V_ERR_INVALID_PURPOSE);
    return false;
  }
  if (MatchesHost(leaf, check)) {
    return true;
  }
  X509_STORE_CTX_set_error(storeContext, check.isAddress ? X509_V_ERR_IP_ADDRESS_MISMATCH
                                                         : X509_V_ERR_HOSTNAME_MISMATCH);
  return false;
}

// libssl's per-certificate callback of its own verification: adds the host check at the leaf.
int VerifyCallback(int preverifyOk, X509_STORE_CTX* storeContext) noexcept {
  if (preverifyOk != 1 || X509_STORE_CTX_get_error_depth(storeContext) != 0) {
    return preverifyOk;
  }
  const HostCheck* check = HostCheckOf(storeContext);
  if (check == nullptr) {
    return 1;
  }
  return CheckLeaf(storeContext, X509_STORE_CTX_get_current_cert(storeContext), *check) ? 1 : 0;
}

// The whole verification when the caller brings its own function; a C boundary, so an exception
// of that function refuses the chain.
int CertVerifyCallback(X509_STORE_CTX* storeContext, void* argument) noexcept {
  const HostCheck& check = *static_cast<const HostCheck*>(argument);
  try {
    if (!check.verifyFunction(storeContext, check.verifyArgument)) {
      return 0;
    }
    return CheckLeaf(storeContext, X509_STORE_CTX_get0_cert(storeContext), check) ? 1 : 0;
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
  check->refuseComputerCertificate = settings.refuseComputerCertificate;
  HostCheck* kept = check.get();
  HostCheck* previous = static_cast<HostCheck*>(SSL_CTX_get_ex_data(context, HostCheckIndex()));
  RequireOpenSSLSuccess(SSL_CTX_set_ex_data(context, HostCheckIndex(), kept));
  check.release();
  delete previous;

  if (settings.verifyFunction != nullptr) {
    SSL_CTX_set_cert_verify_callback(context, CertVerifyCallback, kept);
  } else {
    SSL_CTX_set_verify(context, SSL_CTX_get_verify_mode(context), VerifyCallback);
  }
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
