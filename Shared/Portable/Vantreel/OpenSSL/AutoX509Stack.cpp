/*
 * Builds certificate stacks that own a reference per entry. Copying and joining both go through
 * PushAll and Push, so the reference is taken in a single place.
 */
#include "Shared/Portable/Vantreel/OpenSSL/AutoX509Stack.h"

#include <openssl/x509.h>

#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"

void AutoX509Stack::Push(X509* certificate) {
  if (certificate == nullptr || !*this || X509_up_ref(certificate) != 1) {
    throw PushX509Failed();
  }
  // The reference was taken before the push, so a failed push must give it back or the certificate
  // would leak.
  if (sk_X509_push(Get(), certificate) <= 0) {
    X509_free(certificate);
    throw PushX509Failed();
  }
}

void AutoX509Stack::PushAll(const stack_st_X509* other) {
  const int count = other != nullptr ? sk_X509_num(other) : 0;
  for (int i = 0; i < count; ++i) {
    if (X509* certificate = sk_X509_value(other, i)) {
      Push(certificate);
    }
  }
}

std::size_t AutoX509Stack::Count() const noexcept {
  const int count = *this ? sk_X509_num(Get()) : 0;
  // sk_X509_num gives -1 for a null stack; negative counts become 0 before the conversion to an
  // unsigned type.
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

X509* AutoX509Stack::At(std::size_t index) const noexcept {
  return index < Count() ? sk_X509_value(Get(), static_cast<int>(index)) : nullptr;
}

AutoX509Stack NewX509Stack() {
  return RequireObject<CreateX509StackFailed>(AutoX509Stack(sk_X509_new_null()));
}

AutoX509Stack CopyX509Stack(const stack_st_X509* stack) { return JoinX509Stacks(stack, nullptr); }

AutoX509Stack JoinX509Stacks(const stack_st_X509* first, const stack_st_X509* second) {
  AutoX509Stack joined = NewX509Stack();
  joined.PushAll(first);
  joined.PushAll(second);
  return joined;
}
