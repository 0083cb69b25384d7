#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Relay/ClientRegister/PlugIns/KeyExchangePasswordFile.h"
#include "Shared/Portable/Vantreel/OpenSSL/SaltedPasswordHash.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using ::testing::Each;
using ::testing::MatchesRegex;
using ::testing::SizeIs;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "a line without LF";
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The line's password among the candidates ("" for an empty line, "?" for none).
std::string Which(const std::string& line, const std::vector<const char*>& candidates) {
  if (line.empty()) {
    return "";
  }
  for (const char* candidate : candidates) {
    if (MatchesSaltedPasswordHash(line, candidate)) {
      return candidate;
    }
  }
  return "?";
}

// Plain lines (CR LF ends and a last line without LF included) are stored salted; a password is
// removed wherever it stands, plain or stored, and the other lines keep their order; a text with
// nothing to change comes back byte for byte.
TEST(KeyExchangePasswordFileTest, TheTextKeepsOnlyStoredFormsAndLosesTheConsumedPassword) {
  StartOpenSSLForTest();
  const std::vector<const char*> all = {"alpha", "beta", "gamma"};
  const PasswordFileUpdate protectedText =
      UpdatePasswordFileText("alpha\r\nbeta\n\ngamma", std::nullopt);
  EXPECT_TRUE(protectedText.changed);
  EXPECT_FALSE(protectedText.matched);
  std::vector<std::string> lines = Lines(protectedText.text);
  ASSERT_THAT(lines, SizeIs(4));
  EXPECT_EQ(Which(lines[0], all) + "," + Which(lines[1], all) + "," + Which(lines[2], all) + "," +
                Which(lines[3], all),
            "alpha,beta,,gamma");

  const PasswordFileUpdate again = UpdatePasswordFileText(protectedText.text, std::nullopt);
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(again.text, protectedText.text);

  // A stored line ended by several CRs (or damaged and kept as it is) settles after one rewrite.
  const PasswordFileUpdate crs =
      UpdatePasswordFileText(lines[0] + "\r\r\n{sha256}damaged\r\r", std::nullopt);
  EXPECT_EQ(crs.text, lines[0] + "\n{sha256}damaged\n");
  EXPECT_FALSE(UpdatePasswordFileText(crs.text, std::nullopt).changed);

  const PasswordFileUpdate consumed =
      UpdatePasswordFileText(protectedText.text + "beta\n", UText<UTF8>("beta"));
  EXPECT_TRUE(consumed.matched);
  lines = Lines(consumed.text);
  ASSERT_THAT(lines, SizeIs(3));
  EXPECT_EQ(Which(lines[0], all) + "," + Which(lines[1], all) + "," + Which(lines[2], all),
            "alpha,,gamma");
  const PasswordFileUpdate missed = UpdatePasswordFileText(consumed.text, UText<UTF8>("beta"));
  EXPECT_FALSE(missed.matched);
  EXPECT_FALSE(missed.changed);
}

// The file on disk: protected in place with mode 0600, each password admits once, and clients
// racing with one password are admitted once between them.
TEST(KeyExchangePasswordFileTest, EachPasswordOfTheFileAdmitsOnce) {
  StartOpenSSLForTest();
  ScratchDirectory scratch;
  KeyExchangePasswordFile file(scratch.Location("KeyExchangePasswords"));
  EXPECT_FALSE(file.ConsumePassword("alpha"));
  EXPECT_FALSE(file.Exists());

  WriteFile(scratch.Path("KeyExchangePasswords"), "alpha\nbeta\n");
  file.ProtectPlainLines();
  EXPECT_THAT(Lines(ReadFile(scratch.Path("KeyExchangePasswords"))),
              Each(MatchesRegex("\\{sha256\\}[A-Za-z0-9+/]{64}")));
  struct stat status {};
  ASSERT_EQ(::stat(scratch.Path("KeyExchangePasswords").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  std::atomic<int> admitted{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] { admitted += file.ConsumePassword("beta") ? 1 : 0; });
  }
  for (std::thread& client : clients) {
    client.join();
  }
  EXPECT_EQ(admitted.load(), 1);
  EXPECT_TRUE(file.ConsumePassword("alpha"));
  EXPECT_FALSE(file.ConsumePassword("alpha"));
  EXPECT_EQ(ReadFile(scratch.Path("KeyExchangePasswords")), "");
}

}  // namespace
