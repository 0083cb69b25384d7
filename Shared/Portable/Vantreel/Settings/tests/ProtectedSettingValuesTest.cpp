#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Shared/Portable/Vantreel/Data/Base64Filters.h"
#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Settings/ClientSettings.h"
#include "Shared/Portable/Vantreel/Settings/ProtectedSettingValues.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

std::string Protect(const std::string& text) {
  return ProtectSettingValue(UText<UTF8>(text)).Text().StdString();
}

std::string Unprotect(const std::string& text) {
  return UnprotectSettingValue(UText<UTF8>(text)).Text().StdString();
}

std::uint32_t UnprotectFailure(const std::string& text) {
  try {
    Unprotect(text);
  } catch (const Windows::Error& error) {
    return error.Code();
  }
  return 0;
}

TEST(ProtectedSettingValuesTest, ValuesRoundTripThroughTheProtectedForm) {
  ScratchDirectory scratch;
  for (const std::string plain : {"pw", "", "\xC3\xA9\xE2\x82\xAC", "a{obf}b"}) {
    SCOPED_TRACE(plain);
    EXPECT_FALSE(IsProtectedSettingValue(UText<UTF8>(plain)));
    EXPECT_EQ(Unprotect(plain), plain);
    const std::string protectedText = Protect(plain);
    ASSERT_EQ(protectedText.rfind("{obf}", 0), 0u);
    const std::string base64 = protectedText.substr(5);
    // Valid Base64: it decodes to a blob of 29 bytes more than the text, and encodes back to
    // itself.
    const ByteVector blob = Base64Decode(UText<UTF8>(base64));
    EXPECT_EQ(blob.size(), plain.size() + 29);
    EXPECT_EQ(Base64Encode(blob.AsText()), base64);
    EXPECT_TRUE(IsProtectedSettingValue(UText<UTF8>(protectedText)));
    EXPECT_EQ(Protect(protectedText), protectedText);
    EXPECT_EQ(Unprotect(protectedText), plain);
  }
  EXPECT_NE(Protect("pw"), Protect("pw"));
}

TEST(ProtectedSettingValuesTest, DamagedOrForeignValuesFailWithBadMessage) {
  ScratchDirectory first;
  const std::string protectedText = Protect("secret");
  {
    ScratchDirectory second;
    EXPECT_EQ(UnprotectFailure(protectedText), 74u);
  }
  EXPECT_EQ(Unprotect(protectedText), "secret");
  std::string damaged = protectedText;
  damaged[10] = damaged[10] == 'A' ? 'B' : 'A';
  EXPECT_EQ(UnprotectFailure(damaged), 74u);
  EXPECT_EQ(UnprotectFailure("{obf}"), 74u);
  EXPECT_EQ(UnprotectFailure("{obf}!!!"), 74u);
}

// Writes of password settings through the client settings store are protected; others are not.
TEST(ProtectedSettingValuesTest, TheClientSettingsStoreProtectsPasswordSettings) {
  ScratchDirectory first;
  ASSERT_TRUE(ClientSettings().SetString("_VYDRelay_Comm_KeyExchangePassword", "pw"));
  ASSERT_TRUE(ClientSettings().SetString("_VYDRelay_Comm_Other", "pw"));
  CopiedUString<UTF8> text;
  ASSERT_TRUE(ReadClientSettingString("_VYDRelay_Comm_KeyExchangePassword", text));
  ASSERT_TRUE(IsProtectedSettingValue(text));
  EXPECT_EQ(Unprotect(text.Text().StdString()), "pw");
  ASSERT_TRUE(ReadClientSettingString("_VYDRelay_Comm_Other", text));
  EXPECT_EQ(text, UText<UTF8>("pw"));
  // A protected value is stored as it is, not protected again.
  const std::string protectedText = Protect("pw2");
  ASSERT_TRUE(
      ClientSettings().SetString("_VYDRelay_Diagnostics_Password", UText<UTF8>(protectedText)));
  ASSERT_TRUE(ReadClientSettingString("_VYDRelay_Diagnostics_Password", text));
  EXPECT_EQ(text, UText<UTF8>(protectedText));
  // Unprotecting under another machine key fails and changes nothing.
  ScratchDirectory second;
  setenv("VYD_ROOT", first.Path().c_str(), 1);
  std::filesystem::remove(first.Path("registry/machine.key"));
  EXPECT_EQ(UnprotectFailure(protectedText), 74u);
  ASSERT_TRUE(ReadClientSettingString("_VYDRelay_Diagnostics_Password", text));
  EXPECT_EQ(text, UText<UTF8>(protectedText));
}

TEST(ProtectedSettingValuesTest, EveryPasswordSettingNameIsFoundExactly) {
  for (const ProtectedSettingName& entry : ProtectedSettingNames()) {
    SCOPED_TRACE(entry.name.StdString());
    EXPECT_TRUE(IsProtectedSettingName(entry.name));
  }
  EXPECT_EQ(ProtectedSettingNames().size(), 7u);
  EXPECT_TRUE(IsProtectedSettingName("_Dazovevari Ruruvo_ClientRegister_ProxyPass"));
  EXPECT_FALSE(IsProtectedSettingName("_vydrelay_comm_keyexchangepassword"));
  EXPECT_FALSE(IsProtectedSettingName("VYDRelay_Comm_KeyExchangePassword"));
}

}  // namespace
