#include "Shared/Portable/Vantreel/OpenSSL/EquivalentNamePairs.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <string>

#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileTransfers.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509NameComparison.h"
#include "Shared/Portable/Vantreel/Settings/ClientSettings.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"
#include "Shared/Portable/Vantreel/Threads/MutexGuarded.h"

namespace {

// The process's pairs once read; empty until then and after a reload.
MutexGuarded<std::shared_ptr<const EquivalentNamePairs>>& ProcessPairs() {
  static auto* pairs = new MutexGuarded<std::shared_ptr<const EquivalentNamePairs>>;
  return *pairs;
}

// The next PEM certificate of the BIO, or an empty holder at the end of the text.
AutoX509 NextPEMCertificate(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  ERR_set_mark();
  if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) {
    const unsigned long error = ERR_peek_last_error();
    if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
      ERR_pop_to_mark();
      return AutoX509();
    }
    ERR_clear_last_mark();
    throw CreateX509Failed();
  }
  ERR_clear_last_mark();
  AutoX509 certificate;
  if (std::strcmp(name, PEM_STRING_X509) == 0 && header[0] == '\0') {
    const unsigned char* position = data;
    certificate.Reset(d2i_X509(nullptr, &position, length));
    if (certificate && position != data + length) {
      certificate.Reset();
    }
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return RequireObject<CreateX509Failed>(std::move(certificate));
}

std::shared_ptr<const EquivalentNamePairs> ReadConfiguredPairs() {
  AutoUString<UTF8> setting;
  if (!ReadClientSettingString(kEquivalentNamePairsFileSetting, setting) || setting.Length() == 0) {
    return std::make_shared<const EquivalentNamePairs>();
  }
  std::string text;
  try {
    StringReceiver receiver(text);
    SendFileToReceiver(PathSettingLocation(setting), receiver);
  } catch (const FileIOError&) {
    throw CreateX509Failed();
  } catch (const IllegalFileName&) {
    throw CreateX509Failed();
  }
  return std::make_shared<const EquivalentNamePairs>(EquivalentNamePairs::FromPEM(text));
}

}  // namespace

std::shared_ptr<const EquivalentNamePairs> EquivalentNamePairs::Instance() {
  auto pairs = ProcessPairs().Lock();
  if (!*pairs) {
    *pairs = ReadConfiguredPairs();
  }
  return *pairs;
}

EquivalentNamePairs EquivalentNamePairs::FromPEM(UText<UTF8> text) {
  if (text.Length() > static_cast<std::size_t>(INT_MAX)) {
    throw CreateX509Failed();
  }
  const SingleBIO bio = RequireObject<CreateX509Failed>(
      SingleBIO(BIO_new_mem_buf(text.begin(), static_cast<int>(text.Length()))));
  EquivalentNamePairs result;
  while (AutoX509 first = NextPEMCertificate(bio.Get())) {
    AutoX509 second = NextPEMCertificate(bio.Get());
    if (!second) {
      throw CreateX509Failed();  // the text ends inside a pair
    }
    result.pairs_.emplace_back(std::move(first), std::move(second));
  }
  return result;
}

X509* EquivalentNamePairs::First(std::size_t pair) const noexcept {
  return pair < pairs_.size() ? pairs_[pair].first.Get() : nullptr;
}

X509* EquivalentNamePairs::Second(std::size_t pair) const noexcept {
  return pair < pairs_.size() ? pairs_[pair].second.Get() : nullptr;
}

bool EquivalentNamePairs::AreEquivalent(const X509_NAME* a, const X509_NAME* b) const {
  for (const auto& [first, second] : pairs_) {
    const X509_NAME* one = X509_get_subject_name(first.Get());
    const X509_NAME* other = X509_get_subject_name(second.Get());
    if ((CompareX509Names(a, one) == 0 || CompareX509Names(a, other) == 0) &&
        (CompareX509Names(b, one) == 0 || CompareX509Names(b, other) == 0)) {
      return true;
    }
  }
  return false;
}

EquivalentNamePairsReloadForTest::EquivalentNamePairsReloadForTest() {
  ProcessPairs().Lock()->reset();
}

EquivalentNamePairsReloadForTest::~EquivalentNamePairsReloadForTest() {
  ProcessPairs().Lock()->reset();
}
