#pragma once
#include <cstddef>

#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"

// A stack of certificates that keeps one reference of its own on each (X509_up_ref), so a
// certificate pushed here and held elsewhere lives until its last holder, stack or not, releases
// it. Releasing the stack releases its references, then the stack. Threads: the stack belongs to
// one thread at a time; its certificates may be shared by stacks of other threads (libcrypto counts
// references atomically).
class AutoX509Stack : public AutoOpenSSLObject<stack_st_X509, OpenSSLRelease::X509StackFree> {
 public:
  using AutoOpenSSLObject::AutoOpenSSLObject;

  // Appends the certificate and takes a reference on it. A null certificate, an empty holder or a
  // failing push raise PushX509Failed, and the stack then holds no reference of it.
  void Push(X509* certificate);
  // Push of every certificate of the other stack in order, skipping null entries; nothing for null.
  void PushAll(const stack_st_X509* other);
  // The number of entries (0 for an empty holder).
  std::size_t Count() const noexcept;
  // The entry at the index (borrowed; null beyond the end).
  X509* At(std::size_t index) const noexcept;
};

// A new empty stack (CreateX509StackFailed).
AutoX509Stack NewX509Stack();
// A new stack with every certificate of the given one (none for null).
AutoX509Stack CopyX509Stack(const stack_st_X509* stack);
// A new stack with the certificates of the first, then those of the second.
AutoX509Stack JoinX509Stacks(const stack_st_X509* first, const stack_st_X509* second);
