/*
 * Checks that password settings are kept in a marked, Base64-encoded form, that this form can be
 * undone only with the machine key it was made under, and that writing a setting applies it by
 * name. Small helpers convert between std::string and the library's text types and turn a thrown
 * error into its code. Each test works under a ScratchDirectory, which stands for one machine with
 * its own registry and key. Making a second one therefore changes both what is stored and what can
 * be unprotected.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>

#include "Shared/Portable/Vantreel/Data/Base64Filters.h"
#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Settings/ClientSettings.h"
#include "Shared/Portable/Vantreel/Settings/ProtectedSettingValues.h"
#include "Shared/Portable/Vantreel/Settings/SettingNames.h"
#include "Shared/Portable/Vantreel/Settings/WindowsSettingStore.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

std::string Protect(const std::string& text) {
  return ProtectSettingValue(UText<UTF8>(text)).Text().StdString();
}

std::string Unprotect(const std::string& text) {
  return UnprotectSettingValue(UText<UTF8>(text)).Text().StdString();
}

// Only Windows::Error is turned into a code; another exception type escapes and fails the test. A
// result of 0 means the text was unprotected without an error.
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
  // The inputs are plain ASCII, the empty string, five bytes of two- and three-byte UTF-8
  // characters, and a text with the marker in its middle, which must not count as protected.
  for (const std::string plain : {"pw", "", "\xC3\xA9\xE2\x82\xAC", "a{obf}b"}) {
    SCOPED_TRACE(plain);
    EXPECT_FALSE(IsProtectedSettingValue(UText<UTF8>(plain)));
    // Text without the marker passes through unchanged, so callers can unprotect a value without
    // first asking which form it has.
    EXPECT_EQ(Unprotect(plain), plain);
    const std::string protectedText = Protect(plain);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. It must stop the test on failure, because the next line cuts off the five marker
    // characters.
    ASSERT_EQ(protectedText.rfind("{obf}", 0), 0u);
    const std::string base64 = protectedText.substr(5);
    // Valid Base64: it decodes to a blob of 29 bytes more than the text, and encodes back to
    // itself.
    const ByteVector blob = Base64Decode(UText<UTF8>(base64));
    // For example, "pw" gives a blob of 31 bytes and the empty string one of 29, so even an empty
    // password has a protected form.
    EXPECT_EQ(blob.size(), plain.size() + 29);
    EXPECT_EQ(Base64Encode(blob.AsText()), base64);
    EXPECT_TRUE(IsProtectedSettingValue(UText<UTF8>(protectedText)));
    EXPECT_EQ(Protect(protectedText), protectedText);
    EXPECT_EQ(Unprotect(protectedText), plain);
  }
  // Protecting the same text twice gives different results, so two protected values cannot be
  // compared to learn whether their plain texts are equal.
  EXPECT_NE(Protect("pw"), Protect("pw"));
}

TEST(ProtectedSettingValuesTest, DamagedOrForeignValuesFailWithBadMessage) {
  ScratchDirectory first;
  const std::string protectedText = Protect("secret");
  {
    ScratchDirectory second;
    EXPECT_EQ(UnprotectFailure(protectedText), 74u);
  }
  // Once the inner directory is gone the same text opens again, which shows that the failure came
  // from the other machine's key and not from the text.
  EXPECT_EQ(Unprotect(protectedText), "secret");
  std::string damaged = protectedText;
  // Index 10 is the sixth Base64 character after the five-character marker. Swapping between 'A'
  // and 'B' always changes it yet keeps it in the Base64 alphabet, so the failure comes from the
  // decoded content.
  damaged[10] = damaged[10] == 'A' ? 'B' : 'A';
  EXPECT_EQ(UnprotectFailure(damaged), 74u);
  // A marker with nothing after it, and below one followed by characters outside Base64, report
  // the same code as a wrong key.
  EXPECT_EQ(UnprotectFailure("{obf}"), 74u);
  EXPECT_EQ(UnprotectFailure("{obf}!!!"), 74u);
}

// Writes of password settings through the client settings store are protected; others are not.
TEST(ProtectedSettingValuesTest, TheClientSettingsStoreProtectsPasswordSettings) {
  ScratchDirectory first;
  ASSERT_TRUE(ClientSettings().SetString("_VYDRelay_Comm_KeyExchangePassword", "pw"));
  ASSERT_TRUE(ClientSettings().SetString("_VYDRelay_Comm_Other", "pw"));
  CopiedUString<UTF8> text;
  // The read hands back the stored form, so a caller who wants the plain password must unprotect
  // it.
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
  // Returns to the first directory, where the setting was stored, while the second still exists.
  // Removing only the key file then leaves the protected text in place without its key.
  setenv("VYD_ROOT", first.Path().c_str(), 1);
  std::filesystem::remove(first.Path("registry/machine.key"));
  EXPECT_EQ(UnprotectFailure(protectedText), 74u);
  ASSERT_TRUE(ReadClientSettingString("_VYDRelay_Diagnostics_Password", text));
  EXPECT_EQ(text, UText<UTF8>(protectedText));
}

// Written out here rather than taken from the code's table, so that a misspelt entry fails.
TEST(ProtectedSettingValuesTest, PasswordSettingNamesAreFoundInAnyCase) {
  const char* const kNames[] = {
      "EmailServerPassword",
      "_Dazovevari Ruruvo_ClientRegister_ProxyPass",
      "_VYDClient_Comm_ProxyPass",
      "_VYDClient_SecureRegistration",
      "_VYDRelay_Comm_KeyExchangePassword",
      "_VYDRelay_Diagnostics_Password",
      "_VYDServer_Database_Password",
  };
  for (const std::string name : kNames) {
    SCOPED_TRACE(name);
    std::string lower = name;
    std::string upper = name;
    for (char& c : lower) {
      // The cast to unsigned char is needed because std::tolower is undefined for negative values
      // other than EOF.
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (char& c : upper) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_TRUE(IsProtectedSettingName(UText<UTF8>(name)));
    EXPECT_TRUE(IsProtectedSettingName(UText<UTF8>(lower)));
    EXPECT_TRUE(IsProtectedSettingName(UText<UTF8>(upper)));
    // A name short of its first character or with one added must not match, so the lookup compares
    // whole names.
    EXPECT_FALSE(IsProtectedSettingName(UText<UTF8>(name.substr(1))));
    EXPECT_FALSE(IsProtectedSettingName(UText<UTF8>(name + "x")));
  }
  // The equal count catches an entry added to the code's table but not to this list.
  EXPECT_EQ(ProtectedSettingNames().size(), std::size(kNames));
}

// The hive finds a setting under any case of its name: every spelling of a password setting's
// name is protected when written, by the store itself and by the client settings, and reads back
// as the plain text.
TEST(ProtectedSettingValuesTest, PasswordsWrittenUnderAnyCaseOfTheirNameAreProtected) {
  const char* const kSpellings[] = {"_VYDRelay_Comm_KeyExchangePassword",
                                    "_vydrelay_comm_keyexchangepassword",
                                    "_VYDRELAY_COMM_KEYEXCHANGEPASSWORD"};
  // One store serves all six passes, each under a fresh directory, so the test relies on it
  // finding the registry anew at each call.
  WindowsPlatform::WindowsSettingStore store(RegistryRoot::kLocalMachine, kClientSettingsRootKey);
  for (const char* written : kSpellings) {
    for (const bool throughClientSettings : {false, true}) {
      SCOPED_TRACE(std::string(written) + (throughClientSettings ? ", ClientSettings" : ", store"));
      ScratchDirectory scratch;
      const std::string plain = std::string("pw of ") + written;
      if (throughClientSettings) {
        ASSERT_TRUE(ClientSettings().SetString(written, UText<UTF8>(plain)));
      } else {
        // Starts as true so that the check below proves the call cleared it.
        bool skipped = true;
        ASSERT_TRUE(
            store.SetSetting(kClientSectionName, written, UText<UTF8>(plain), 1000, skipped));
        EXPECT_FALSE(skipped);
      }
      for (const char* read : kSpellings) {
        CopiedUString<UTF8> text;
        ASSERT_TRUE(ReadClientSettingString(read, text));
        EXPECT_TRUE(IsProtectedSettingValue(text));
        EXPECT_EQ(Unprotect(text.Text().StdString()), plain);
      }
    }
  }
}

}  // namespace
