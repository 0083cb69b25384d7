/*
 * Seals byte ranges with AES-256-GCM under a key kept in a file, and opens them again. ProtectData
 * and UnprotectData both fetch the key through LoadMachineKey into a local MachineKey, then drive
 * one cipher context in the order GCM needs: key and nonce, entropy, data, final step. The tag is
 * read after the final step when sealing and set before it when opening. Threads share only the
 * mutex around the key file. A failure leaves as an exception, and unwinding wipes the key.
 */
#include "Shared/Portable/Vantreel/Platform/DataProtection.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>

#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/MachineStateRoot.h"
#include "Shared/Portable/Vantreel/Text/ByteRange.h"
#include "Shared/Portable/Vantreel/Threads/DescriptorFunctions.h"
#include "Shared/Portable/Vantreel/Threads/HandleHolder.h"

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr char kBlobVersion = 1;
// Sealing 5 bytes gives 34: the version at offset 0, the nonce at 1 to 12, the ciphertext at 13 to
// 17 and the tag at 18 to 33.
constexpr std::size_t kBlobOverhead = 1 + kNonceBytes + kTagBytes;
// libcrypto takes int lengths: longer data goes through in parts.
constexpr std::size_t kLargestPart = std::size_t{1} << 30;

// Held while the key file is looked up, created or read; between processes, link in CreateKeyFile
// decides whose key stays.
std::mutex machineKeyMutex;

// A copy of the machine key, wiped when it goes.
class MachineKey {
 public:
  MachineKey() = default;
  MachineKey(const MachineKey&) = delete;
  MachineKey& operator=(const MachineKey&) = delete;
  ~MachineKey() { WipeBytes(bytes_.data(), bytes_.size()); }

  unsigned char* Bytes() noexcept { return bytes_.data(); }

 private:
  std::array<unsigned char, kKeyBytes> bytes_{};
};

[[noreturn]] void RaiseBadMessage() { throw Windows::Error(EBADMSG); }

// A libcrypto failure; its error queue is emptied so that no later caller reads it as its own.
[[noreturn]] void RaiseCryptoFailure() {
  ERR_clear_error();
  throw Windows::Error(EIO);
}

void Require(int libcryptoResult) {
  if (libcryptoResult != 1) {
    RaiseCryptoFailure();
  }
}

void FillRandom(unsigned char* bytes, std::size_t count) {
  Require(RAND_bytes(bytes, static_cast<int>(count)));
}

// The bytes of a key file while they are read: reserved once, so the string never moves and
// leaves no copy behind, and wiped when it goes.
class KeyFileBytes {
 public:
  KeyFileBytes() { bytes_.reserve(kKeyBytes + 1); }
  KeyFileBytes(const KeyFileBytes&) = delete;
  KeyFileBytes& operator=(const KeyFileBytes&) = delete;
  ~KeyFileBytes() {
    // Stretches the string over its whole buffer, so that the wipe also reaches bytes past the
    // current length; growing to the capacity never reallocates.
    bytes_.resize(bytes_.capacity());
    WipeBytes(bytes_.data(), bytes_.size());
  }

  std::string& Bytes() noexcept { return bytes_; }

 private:
  std::string bytes_;
};

// Reads the key file; any length but kKeyBytes is a damaged key.
void ReadKeyFile(const char* path, MachineKey& key) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  const HandleHolder file = OpenDescriptor(path, O_RDONLY | O_NOFOLLOW);
  if (file.IsEmpty()) {
    RaiseLastWindowsError();
  }
  KeyFileBytes read;
  const std::uint32_t error = ReadToEnd(file.Get(), read.Bytes(), kKeyBytes);
  // A 31-byte file reads without error but has the wrong size, so it ends as EBADMSG too; other
  // read errors keep their own number.
  if (error == EFBIG || (error == 0 && read.Bytes().size() != kKeyBytes)) {
    RaiseBadMessage();
  }
  RaiseWindowsError(error);
  std::copy_n(read.Bytes().begin(), kKeyBytes, key.Bytes());
}

// Removes the temporary key file on every way out.
class TemporaryKeyFile {
 public:
  explicit TemporaryKeyFile(const char* path) noexcept : path_(path) {}
  TemporaryKeyFile(const TemporaryKeyFile&) = delete;
  TemporaryKeyFile& operator=(const TemporaryKeyFile&) = delete;
  // After a successful link this removes just the temporary name; the key lives on under the other
  // one.
  ~TemporaryKeyFile() { unlink(path_); }

 private:
  const char* path_;
};

// Writes a new key into a private temporary file beside the key file and links it into place, so
// the key file never exists half written; returns false when a key file exists already.
bool CreateKeyFile(const FileLocation& directory, const char* path, MachineKey& key) {
  // Must outlive the TemporaryKeyFile below, which keeps a pointer into this text and unlinks
  // through it.
  AutoUString<UTF8> pattern = FileLocation(directory, "machine.key.XXXXXX").NativePath();
  char* const temporaryPath = const_cast<char*>(pattern.begin());
  const HandleHolder file = CreateUniqueFile(temporaryPath);
  if (file.IsEmpty()) {
    RaiseLastWindowsError();
  }
  const TemporaryKeyFile temporary(temporaryPath);
  FillRandom(key.Bytes(), kKeyBytes);
  RaiseWindowsError(WriteAll(file.Get(), key.Bytes(), kKeyBytes));
  // Synced before the link, so that a crash cannot leave the final name on a file whose bytes
  // never reached the disk.
  RaiseWindowsError(SyncDescriptor(file.Get()));
  // link fails with EEXIST when the name is taken, where rename would replace the key and make
  // every blob sealed under it unreadable. On false, key holds random bytes that belong to no
  // file, and the caller must overwrite them.
  if (link(temporaryPath, path) == -1) {
    if (errno == EEXIST) {
      return false;
    }
    RaiseLastWindowsError();
  }
  // Makes the new name durable before the key is used, so that no blob is sealed under a key that
  // a crash could still lose.
  RaiseWindowsError(SyncFolder(directory.NativePath().begin()));
  return true;
}

void LoadMachineKey(MachineKey& key) {
  const FileLocation directory = MachineStateRoot().Child(FileName(UText<UTF8>("registry")));
  const AutoUString<UTF8> path = directory.Child(FileName(UText<UTF8>("machine.key"))).NativePath();
  const std::lock_guard<std::mutex> lock(machineKeyMutex);
  if (access(path.begin(), F_OK) == 0) {
    ReadKeyFile(path.begin(), key);
    return;
  }
  // Creates the last folder only: a missing state root raises ENOENT.
  if (mkdir(directory.NativePath().begin(), 0700) == -1 && errno != EEXIST) {
    RaiseLastWindowsError();
  }
  // False means that another process linked its key first; that key is read and used instead.
  if (!CreateKeyFile(directory, path.begin(), key)) {
    ReadKeyFile(path.begin(), key);
  }
}

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

CipherContext NewCipherContext() {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) {
    RaiseCryptoFailure();
  }
  return context;
}

// Runs bytes through the cipher in parts that fit an int; with a null output, as authenticated
// data.
template <class Update>
void UpdateInParts(Update update, EVP_CIPHER_CTX* context, unsigned char* output,
                   ConstByteRange input) {
  const unsigned char* position = reinterpret_cast<const unsigned char*>(input.begin);
  std::size_t left = input.Length();
  // 2.5 GiB goes through as 1, 1 and 0.5 GiB. Empty input makes no call at all, so its pointer
  // never reaches libcrypto.
  while (left > 0) {
    const int part = static_cast<int>(std::min(left, kLargestPart));
    int produced = 0;
    Require(update(context, output, &produced, position, part));
    position += part;
    left -= static_cast<std::size_t>(part);
    if (output != nullptr) {
      output += produced;
    }
  }
}

}  // namespace

void WipeBytes(void* bytes, std::size_t count) noexcept {
  if (bytes != nullptr && count > 0) {
    OPENSSL_cleanse(bytes, count);
  }
}

ByteVector ProtectData(UText<UTF8> data, UText<UTF8> entropy) {
  MachineKey key;
  LoadMachineKey(key);
  ByteVector blob(kBlobOverhead + data.Length());
  unsigned char* const bytes = reinterpret_cast<unsigned char*>(blob.data());
  unsigned char* const nonce = bytes + 1;
  unsigned char* const ciphertext = nonce + kNonceBytes;
  unsigned char* const tag = ciphertext + data.Length();
  bytes[0] = kBlobVersion;
  // Drawn anew for each blob, because GCM loses its protection when a nonce repeats under one key;
  // equal data therefore gives different blobs.
  FillRandom(nonce, kNonceBytes);

  const CipherContext context = NewCipherContext();
  Require(EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.Bytes(), nonce));
  // GCM takes authenticated data before any text. The entropy is not stored in the blob, so the
  // caller must supply it again.
  UpdateInParts(EVP_EncryptUpdate, context.get(), nullptr, entropy);
  UpdateInParts(EVP_EncryptUpdate, context.get(), ciphertext, data);
  unsigned char none[EVP_MAX_BLOCK_LENGTH];
  int produced = 0;
  // GCM pads nothing, so no bytes come out here, but this step completes the tag fetched next.
  Require(EVP_EncryptFinal_ex(context.get(), none, &produced));
  Require(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag));
  return blob;
}

WipedByteVector UnprotectData(UText<UTF8> blob, UText<UTF8> entropy) {
  // The length test comes first because the subtraction below would wrap for a shorter blob;
  // exactly 29 bytes is valid and holds empty data.
  if (blob.Length() < kBlobOverhead || blob.begin()[0] != kBlobVersion) {
    RaiseBadMessage();
  }
  const std::size_t dataBytes = blob.Length() - kBlobOverhead;
  const unsigned char* const nonce = reinterpret_cast<const unsigned char*>(blob.begin()) + 1;
  const char* const ciphertext = blob.begin() + 1 + kNonceBytes;
  std::array<unsigned char, kTagBytes> tag;
  std::copy_n(ciphertext + dataBytes, kTagBytes, tag.begin());

  MachineKey key;
  // Creates a key when none exists, as in ProtectData; a blob from a former key then fails at the
  // tag check.
  LoadMachineKey(key);
  // Holds unverified bytes until the final step accepts the tag; if that raises, they are wiped
  // and never reach the caller.
  WipedByteVector plain(dataBytes);
  const CipherContext context = NewCipherContext();
  Require(EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.Bytes(), nonce));
  UpdateInParts(EVP_DecryptUpdate, context.get(), nullptr, entropy);
  UpdateInParts(EVP_DecryptUpdate, context.get(), reinterpret_cast<unsigned char*>(plain.data()),
                ConstByteRange(ciphertext, ciphertext + dataBytes));
  Require(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()));
  unsigned char none[EVP_MAX_BLOCK_LENGTH];
  int produced = 0;
  // Not passed to Require, which would report EIO: a failure here means that the tag does not
  // match the key, nonce, entropy and ciphertext.
  if (EVP_DecryptFinal_ex(context.get(), none, &produced) != 1) {
    ERR_clear_error();
    RaiseBadMessage();
  }
  return plain;
}
