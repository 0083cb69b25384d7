#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "Shared/Portable/Vantreel/OpenSSL/AutoX509Stack.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoX509_STORE.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"

namespace {

// Marks a flag when libcrypto frees a certificate that carries it, so a test sees the moment a
// certificate's last reference goes.
void MarkFreed(void*, void* flag, CRYPTO_EX_DATA*, int, long, void*) {
  if (flag != nullptr) {
    *static_cast<bool*>(flag) = true;
  }
}

int FreedFlagIndex() {
  static const int index =
      CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_X509, 0, nullptr, nullptr, nullptr, MarkFreed);
  return index;
}

// A copy of the test certificate that marks `freed` when it is freed.
AutoX509 WatchedCertificate(bool& freed) {
  AutoX509 certificate = DuplicateX509(TestCertificateAndKey().certificate.Get());
  X509_set_ex_data(certificate.Get(), FreedFlagIndex(), &freed);
  return certificate;
}

TEST(AutoX509StackTest, CertificateLivesUntilItsLastHolderGoes) {
  for (int releaseOrder = 0; releaseOrder < 3; ++releaseOrder) {
    SCOPED_TRACE(releaseOrder);
    bool freed = false;
    AutoX509 holder = WatchedCertificate(freed);
    AutoX509Stack first = NewX509Stack();
    AutoX509Stack second = NewX509Stack();
    first.Push(holder.Get());
    second.Push(holder.Get());

    // Release the three holders in a rotating order; only the last frees the certificate.
    for (int step = 0; step < 3; ++step) {
      switch ((releaseOrder + step) % 3) {
        case 0:
          holder.Reset();
          break;
        case 1:
          first.Reset();
          break;
        default:
          second.Reset();
      }
      EXPECT_EQ(freed, step == 2) << "after step " << step;
    }
  }
}

TEST(AutoX509StackTest, PushAllSkipsNullEntriesAndNullStacks) {
  X509* certificate = TestCertificateAndKey().certificate.Get();
  AutoX509Stack withNull = NewX509Stack();
  sk_X509_push(withNull.Get(), nullptr);
  withNull.Push(certificate);

  AutoX509Stack target = NewX509Stack();
  target.PushAll(withNull.Get());
  target.PushAll(nullptr);
  ASSERT_EQ(target.Count(), 1u);
  EXPECT_EQ(target.At(0), certificate);
  EXPECT_EQ(target.At(1), nullptr);

  const AutoX509 other = CertificateForTest(TestCertificateAndKey().key.Get(), "other", 2);
  AutoX509Stack second = NewX509Stack();
  second.Push(other.Get());
  const AutoX509Stack joined = JoinX509Stacks(second.Get(), target.Get());
  ASSERT_EQ(joined.Count(), 2u);
  EXPECT_EQ(joined.At(0), other.Get());
  EXPECT_EQ(joined.At(1), certificate);
  EXPECT_EQ(CopyX509Stack(nullptr).Count(), 0u);
  EXPECT_THROW(target.Push(nullptr), PushX509Failed);
}

// Each reference given to a holder is given back once: storing the same object again, with a
// reference of its own, gives back the one held, so the object goes with its last holder.
TEST(AutoOpenSSLObjectTest, StoringAnotherObjectFreesTheFirstOnce) {
  bool firstFreed = false;
  bool secondFreed = false;
  AutoX509 holder = WatchedCertificate(firstFreed);
  ASSERT_EQ(X509_up_ref(holder.Get()), 1);
  holder.Reset(holder.Get());
  EXPECT_FALSE(firstFreed);
  holder = WatchedCertificate(secondFreed);
  EXPECT_TRUE(firstFreed);
  EXPECT_FALSE(secondFreed);
  X509* detached = holder.Detach();
  EXPECT_FALSE(holder);
  holder.Reset(detached);
  holder.Reset();
  EXPECT_TRUE(secondFreed);
}

TEST(AutoX509_STORETest, AddingACertificateTwiceKeepsOneCopy) {
  X509* certificate = TestCertificateAndKey().certificate.Get();
  const AutoX509 equal = DuplicateX509(certificate);
  const AutoX509 other = CertificateForTest(TestCertificateAndKey().key.Get(), "other", 3);
  AutoX509_STORE store = NewX509Store();

  store.AddCertificateIfAbsent(certificate);
  store.AddCertificateIfAbsent(equal.Get());
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.Get())), 1);
  EXPECT_TRUE(StoreContainsCertificate(store.Get(), equal.Get()));
  EXPECT_FALSE(StoreContainsCertificate(store.Get(), other.Get()));
  AddCertificateToStore(store.Get(), other.Get());
  EXPECT_TRUE(StoreContainsCertificate(store.Get(), other.Get()));
}

}  // namespace
