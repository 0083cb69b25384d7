/*
 * Tests ProtectData and UnprotectData with a key file in a scratch folder: the key's creation,
 * round trips, the refusal of altered input, and the wiping of plain bytes on release. The last
 * needs the replaced global allocation functions. A test arms a watch with a block size, the sized
 * operator delete copies a matching block just before freeing it, and the test then takes the
 * copy. That watch is shared by the whole process, so one test at a time can use it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Platform/DataProtection.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

// Size of the block to catch, 0 while nothing is watched; atomic because a release on any thread
// passes through the replaced operator.
std::atomic<std::size_t> watchedBlockBytes{0};
char releasedBlock[64];
std::size_t releasedBlockBytes = 0;

void WatchReleasedBlocks(std::size_t bytes) { watchedBlockBytes = bytes; }

std::string TakeReleasedBlock() {
  watchedBlockBytes = 0;
  return std::string(releasedBlock, releasedBlockBytes);
}

void RecordReleasedBlock(void* block, std::size_t bytes) noexcept {
  // The exchange clears the watch even when the sizes differ, so the next sized release decides:
  // with 32 watched, releasing 33 bytes first would leave the later 32 unrecorded.
  if (block != nullptr && bytes != 0 && bytes == watchedBlockBytes.exchange(0) &&
      bytes <= sizeof releasedBlock) {
    std::memcpy(releasedBlock, block, bytes);
    releasedBlockBytes = bytes;
  }
}

}  // namespace

// The test binary's allocation functions, on malloc and free, so that a release can be watched.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t bytes) {
  // malloc(0) may answer null, which operator new must not return, so an empty request takes one
  // byte.
  if (void* const block = std::malloc(bytes != 0 ? bytes : 1)) {
    return block;
  }
  throw std::bad_alloc();
}
void operator delete(void* block, std::size_t bytes) noexcept {
  RecordReleasedBlock(block, bytes);
  std::free(block);
}
void operator delete(void* block) noexcept { std::free(block); }
#pragma GCC diagnostic pop

namespace {

using namespace std::string_literals;

std::string Text(const ByteVector& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::string Text(const WipedByteVector& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The error number of the Windows::Error that `body` raises; 0 when it raises none.
std::uint32_t ErrorCodeOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const Windows::Error& error) {
    return error.Code();
  }
  return 0;
}

unsigned Mode(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  // Drops the file type and keeps the permission bits with setuid, setgid and sticky, so a stray
  // special bit fails the comparison too.
  return status.st_mode & 07777;
}

class DataProtectionTest : public ::testing::Test {
 protected:
  std::string KeyPath() const { return scratch_.Path("registry/machine.key"); }

  ScratchDirectory scratch_;
};

TEST_F(DataProtectionTest, TheFirstUseCreatesAPrivateKeyThatLaterUsesKeep) {
  ProtectData("secret"s);
  EXPECT_EQ(Mode(scratch_.Path("registry")), 0700u);
  EXPECT_EQ(Mode(KeyPath()), 0600u);
  const std::string key = ReadFile(KeyPath());
  EXPECT_EQ(key.size(), 32u);
  ProtectData("other"s);
  UnprotectData(ProtectData("x"s).AsText());
  EXPECT_EQ(ReadFile(KeyPath()), key);
}

TEST_F(DataProtectionTest, UnprotectGivesBackWhatWasProtected) {
  const struct {
    const char* name;
    std::string data;
  } kCases[] = {{"Text", "secret"}, {"Empty", ""}, {"OneMebibyte", std::string(1 << 20, '\xa5')}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ByteVector blob = ProtectData(c.data);
    // A blob is 29 bytes longer than its data: "secret" gives 35, the empty text 29.
    ASSERT_EQ(blob.size(), 29 + c.data.size());
    EXPECT_EQ(blob[0], 1);
    EXPECT_EQ(Text(UnprotectData(blob.AsText())), c.data);
  }
}

// A fixed nonce would repeat ciphertexts and undo the cipher's security.
TEST_F(DataProtectionTest, TwoBlobsOfOneTextDiffer) {
  EXPECT_NE(Text(ProtectData("secret"s)), Text(ProtectData("secret"s)));
}

TEST_F(DataProtectionTest, EntropyMustMatch) {
  const ByteVector blob = ProtectData("secret"s, "e1"s);
  EXPECT_EQ(Text(UnprotectData(blob.AsText(), "e1"s)), "secret");
  EXPECT_EQ(ErrorCodeOf([&] { UnprotectData(blob.AsText(), "e2"s); }), 74u);
  EXPECT_EQ(ErrorCodeOf([&] { UnprotectData(blob.AsText()); }), 74u);
}

TEST_F(DataProtectionTest, DamagedBlobsAndOtherKeysAreRefused) {
  const ByteVector blob = ProtectData("secret"s);
  const std::string bytes = Text(blob);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    SCOPED_TRACE(i);
    std::string flipped = bytes;
    flipped[i] ^= 0x01;
    EXPECT_EQ(ErrorCodeOf([&] { UnprotectData(flipped); }), 74u);
  }
  // One byte shorter than the 29 of an empty text's blob, the shortest there is.
  EXPECT_EQ(ErrorCodeOf([&] { UnprotectData(bytes.substr(0, 28)); }), 74u);
  EXPECT_EQ(ErrorCodeOf([&] { UnprotectData(""s); }), 74u);

  // The right length but other bytes: the refusal shows that the key is taken from the file again.
  WriteFile(KeyPath(), std::string(32, 'k'));
  EXPECT_EQ(ErrorCodeOf([&] { UnprotectData(bytes); }), 74u);
}

TEST_F(DataProtectionTest, AKeyFileOfAnotherLengthIsRefusedAndLeftAlone) {
  mkdir(scratch_.Path("registry").c_str(), 0700);
  for (const std::string& key : {std::string(31, 'k'), std::string(33, 'k'), std::string()}) {
    SCOPED_TRACE(key.size());
    WriteFile(KeyPath(), key);
    EXPECT_EQ(ErrorCodeOf([] { ProtectData("secret"s); }), 74u);
    EXPECT_EQ(ReadFile(KeyPath()), key);
  }
}

// Released plain bytes are observed through the replaced operator delete below, which records a
// block of the watched size as it is handed back.
TEST_F(DataProtectionTest, ReleasedPlainBytesAreWiped) {
  const std::string secret = "a secret of 32 bytes, unrepeated";
  const ByteVector blob = ProtectData(secret);
  {
    // A plain vector first proves that the watch sees the bytes; without it, zeros below could
    // come from a broken watch.
    std::vector<char> control(secret.begin(), secret.end());
    WatchReleasedBlocks(secret.size());
  }
  EXPECT_EQ(TakeReleasedBlock(), secret);
  {
    WipedByteVector plain = UnprotectData(blob.AsText());
    ASSERT_EQ(Text(plain), secret);
    // Armed after the comparison, whose temporary string releases a block of its own and would use
    // up the watch.
    WatchReleasedBlocks(secret.size());
  }
  EXPECT_EQ(TakeReleasedBlock(), std::string(secret.size(), '\0'));
}

}  // namespace
