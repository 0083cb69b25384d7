#include <gtest/gtest.h>
#include <openssl/pkcs7.h>

#include <optional>
#include <string>

#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/IntendedSite.h"
#include "Shared/Portable/Vantreel/OpenSSL/ProductObjects.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"

namespace {

enum class Outcome { kPasses, kDoesNotMatch, kNotPresent };

// A signer info whose "VYD Intended Site" attribute holds the text as the ASN.1 type given (none
// without text).
AutoPKCS7_SIGNER_INFO SignerNaming(const std::optional<std::string>& text, int type) {
  AutoPKCS7_SIGNER_INFO signer(PKCS7_SIGNER_INFO_new());
  if (text.has_value()) {
    ASN1_STRING* value = ASN1_STRING_type_new(type);
    ASN1_STRING_set(value, text->data(), static_cast<int>(text->size()));
    PKCS7_add_signed_attribute(signer.Get(), IntendedSiteObject(), type, value);
  }
  return signer;
}

Outcome Check(PKCS7_SIGNER_INFO* signer, const char* site, bool required) {
  try {
    CheckIntendedSite(signer, site, required);
    return Outcome::kPasses;
  } catch (const IntendedSiteDoesNotMatch&) {
    return Outcome::kDoesNotMatch;
  } catch (const IntendedSiteNotPresent&) {
    return Outcome::kNotPresent;
  }
}

TEST(IntendedSiteTest, TheAttributeMustNameTheSiteExactly) {
  StartOpenSSLForTest();
  struct Case {
    const char* name;
    std::optional<std::string> attribute;
    int type;
    bool required;
    Outcome outcome;
  };
  const Case cases[] = {
      {"Same", "actionsite", V_ASN1_OCTET_STRING, true, Outcome::kPasses},
      {"OtherCase", "ActionSite", V_ASN1_OCTET_STRING, false, Outcome::kDoesNotMatch},
      {"Longer", "actionsite2", V_ASN1_OCTET_STRING, false, Outcome::kDoesNotMatch},
      {"AbsentOptional", std::nullopt, 0, false, Outcome::kPasses},
      {"AbsentRequired", std::nullopt, 0, true, Outcome::kNotPresent},
      {"EmptyRequired", "", V_ASN1_OCTET_STRING, true, Outcome::kNotPresent},
      {"OtherTypeOptional", "elsewhere", V_ASN1_UTF8STRING, false, Outcome::kPasses},
      {"OtherTypeRequired", "actionsite", V_ASN1_UTF8STRING, true, Outcome::kNotPresent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AutoPKCS7_SIGNER_INFO signer = SignerNaming(c.attribute, c.type);
    EXPECT_EQ(Check(signer.Get(), "actionsite", c.required), c.outcome);
  }
  EXPECT_THROW(CheckIntendedSite(nullptr, "actionsite", false), GetVYDIntendedSiteFailed);
}

}  // namespace
