#pragma once
#include <cstddef>
#include <memory>
#include <vector>

#include "Shared/Portable/Vantreel/Text/ByteVector.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Protection of secrets at rest (passwords in settings) under the machine key: 32 random bytes in
// MachineStateRoot() + "/registry/machine.key", readable only by the account that runs the relay.
// The first use creates the "registry" folder (0700) when it is missing and the key file (0600);
// it appears complete or not at all, and an existing key is never rewritten. The key is read at
// every call and never kept, logged or compiled in.
// A protected blob is: the version byte 1, a 12-byte random nonce, the AES-256-GCM ciphertext (as
// long as the data) and the 16-byte tag, so 29 bytes more than the data. The entropy bytes are
// authenticated with it: a blob unprotects only with the entropy it was protected with.
// Failures raise Windows::Error: EBADMSG (74) for a blob that is shorter than 29 bytes, of another
// version, damaged, protected with other entropy or under another key, and for a key file of any
// length but 32 (which is left as it is); the errno of a failing file operation on the key; EIO
// when libcrypto fails. Threads: any thread; the first use is serialised within the process.

// Wipes the bytes (OPENSSL_cleanse), so that the compiler cannot drop the writes.
void WipeBytes(void* bytes, std::size_t count) noexcept;

// An allocator that wipes every block it releases, growth included.
template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
  void deallocate(T* block, std::size_t count) noexcept {
    WipeBytes(block, count * sizeof(T));
    std::allocator<T>().deallocate(block, count);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) noexcept { return true; }
};

// Plain secret bytes, wiped when released. Copy them only into another WipedByteVector.
using WipedByteVector = std::vector<char, WipingAllocator<char>>;

// Data, entropy and blobs are byte ranges (NULs included).
// Protects the data under the machine key, creating the key on first use.
ByteVector ProtectData(UText<UTF8> data, UText<UTF8> entropy = UText<UTF8>());
// The data that ProtectData protected with the same entropy under the same machine key.
WipedByteVector UnprotectData(UText<UTF8> blob, UText<UTF8> entropy = UText<UTF8>());
