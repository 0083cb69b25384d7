/*
 * Checks saving a revocation store to a file and loading it back. A save writes the CRLs as one
 * DER value in byte order, so equal stores give equal files, and a loaded store has to answer
 * revocation queries and merge newer CRLs as the saved one did. The remaining tests cover the
 * edges: empty stores, missing, empty, malformed and oversized files, and two saves at once. Each
 * test works in its own scratch directory, with certificates and CRLs from the shared test PKI.
 */
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <filesystem>
#include <string>
#include <thread>

#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStore.h"
#include "Shared/Portable/Vantreel/OpenSSL/RevocationStoreFile.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509CRLs.h"
#include "tests/fakes/PKI/TestPKI.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

X509* Of(const CertificateAndKey& certificate) { return certificate.certificate.Get(); }

// DER length octets.
std::string DERLength(std::size_t length) {
  if (length < 0x80) {
    return std::string(1, static_cast<char>(length));
  }
  std::string bytes;
  for (std::size_t rest = length; rest != 0; rest >>= 8) {
    bytes.insert(bytes.begin(), static_cast<char>(rest & 0xFF));
  }
  return static_cast<char>(0x80 | bytes.size()) + bytes;
}

// Plain char may be signed, and comparing it directly would then put 0x80 before 0x7F. The casts
// give the byte order that DER sorting uses.
bool BytesLess(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

class RevocationStoreFileTest : public testing::Test {
 protected:
  FileLocation File() const { return scratch_.Location("RevocationList.pem"); }
  std::string FileBytes() const { return ReadFile(scratch_.Path("RevocationList.pem")); }
  // A save goes through this temporary name beside the target, so finding it afterwards means a
  // save did not finish its work.
  bool TemporaryLeft() const {
    return std::filesystem::exists(scratch_.Path("RevocationList.pem.tmp"));
  }

  const TestPKI& pki_ = TestPKI::Instance();
  ScratchDirectory scratch_;
};

TEST_F(RevocationStoreFileTest, TheFileIsOneDERSetOfTheCRLsInByteOrder) {
  const AutoX509_CRL registrars = TestCRLBuilder(pki_.Registrar()).Revoke(3).Build();
  const AutoX509_CRL roots = TestCRLBuilder(pki_.Root()).Revoke(10).Build();
  // The store looks for each CRL's signer among these certificates, so the issuers of all three
  // CRLs have to be present.
  const AutoX509Stack candidates =
      TestPKI::Stack({Of(pki_.Root()), Of(pki_.Registrar()), Of(pki_.Site())});
  // The list borrows its pointers, so registrars and roots must stay alive while it is used.
  const std::initializer_list<X509_CRL*> crls = {pki_.SiteCRL(), registrars.Get(), roots.Get()};
  RevocationStore forward;
  for (X509_CRL* crl : crls) {
    forward.AddCRL(crl, candidates.Get());
  }
  SaveRevocationStore(File(), forward);
  const std::string saved = FileBytes();

  std::vector<std::string> ders;
  for (X509_CRL* crl : crls) {
    ders.push_back(CRLDER(crl));
  }
  // The expected order comes from the encodings themselves, not from the order in which the CRLs
  // were added.
  std::sort(ders.begin(), ders.end(), BytesLess);
  const std::string content = ders[0] + ders[1] + ders[2];
  EXPECT_EQ(saved, "\xA1" + DERLength(content.size()) + content);
  EXPECT_FALSE(TemporaryLeft());

  // Adding the same CRLs in reverse must give the same bytes, which shows that the order of
  // arrival does not reach the file.
  RevocationStore backward;
  for (auto crl = std::rbegin(crls); crl != std::rend(crls); ++crl) {
    backward.AddCRL(*crl, candidates.Get());
  }
  SaveRevocationStore(File(), backward);
  EXPECT_EQ(FileBytes(), saved);
}

TEST_F(RevocationStoreFileTest, ALoadedStoreAnswersAsTheSavedOne) {
  // Keyed CRLs of the Site (the revoked-computers list) and the Root, an unkeyed one of the
  // ClientCA.
  const AutoX509_CRL roots = TestCRLBuilder(pki_.Root()).Revoke(Of(pki_.ClientCA())).Build();
  const AutoX509_CRL unkeyed = TestCRLBuilder(pki_.ClientCA())
                                   .WithoutAuthorityKeyIdentifier()
                                   .Revoke(Of(pki_.Computer()))
                                   .Build();
  const AutoX509Stack candidates = TestPKI::Stack({Of(pki_.Root()), Of(pki_.ClientCA())});
  RevocationStore saved;
  // No candidates are needed here, because this CRL brings its signer among its own supporting
  // certificates.
  saved.AddCRL(pki_.ComputersRevokedCRL(), nullptr);
  saved.AddCRL(roots.Get(), candidates.Get());
  saved.AddCRL(unkeyed.Get(), candidates.Get());
  ASSERT_EQ(saved.CRLCount(), 3u);
  SaveRevocationStore(File(), saved);
  RevocationStore loaded;
  LoadRevocationStore(File(), loaded);
  // Equal bytes show that the same CRLs came back, but not that the lookups over them work. The
  // queries below test that on both stores.
  EXPECT_EQ(loaded.Serialize(), saved.Serialize());

  const AutoX509_STORE trusted = TestPKI::TrustedStore({Of(pki_.Root())});
  struct Chain {
    const char* name;
    // Each chain runs from the leaf to the root, so every certificate is followed by its issuer.
    AutoX509Stack chain;
    bool revoked;
  };
  const Chain chains[] = {
      {"SignerIsNot",
       TestPKI::Stack({Of(pki_.Signer()), Of(pki_.Site()), Of(pki_.Registrar()), Of(pki_.Root())}),
       false},
      {"ClientCAByTheRoot", TestPKI::Stack({Of(pki_.ClientCA()), Of(pki_.Root())}), true},
      {"ComputerByTheUnkeyedCRL", TestPKI::Stack({Of(pki_.Computer()), Of(pki_.ClientCA())}), true},
      {"ClientIsNot", TestPKI::Stack({Of(pki_.Client()), Of(pki_.Root())}), false},
  };
  for (RevocationStore* store : {&saved, &loaded}) {
    SCOPED_TRACE(store == &saved ? "saved" : "loaded");
    for (const Chain& c : chains) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(IsChainRevoked(c.chain.Get(), *store), c.revoked);
    }
    EXPECT_TRUE(IsRevokedThroughComputersRevokedList(Of(pki_.Computer()), trusted.Get(), *store));
    EXPECT_FALSE(IsRevokedThroughComputersRevokedList(Of(pki_.Client()), trusted.Get(), *store));
  }
  // The loaded indexes still merge: a newer CRL of the Root replaces the loaded one.
  const AutoX509_CRL newer = TestCRLBuilder(pki_.Root()).LastUpdate("20240601100000Z").Build();
  // The newer CRL revokes nothing. The count stays at three because it takes the older one's
  // place, and the ClientCA is no longer revoked.
  loaded.AddCRL(newer.Get(), candidates.Get());
  EXPECT_EQ(loaded.CRLCount(), 3u);
  EXPECT_FALSE(IsChainRevoked(chains[1].chain.Get(), loaded));
}

TEST_F(RevocationStoreFileTest, AnEmptyStoreNeverReplacesAFileAndNoFileLeavesTheStore) {
  // The old content need not be a valid list, since the point is that saving an empty store does
  // not touch it.
  WriteFile(scratch_.Path("RevocationList.pem"), "kept");
  RevocationStore empty;
  SaveRevocationStore(File(), empty);
  EXPECT_EQ(FileBytes(), "kept");

  RevocationStore store;
  LoadRevocationStore(scratch_.Location("missing.pem"), store);
  EXPECT_TRUE(store.IsEmpty());
  const AutoX509Stack candidates = TestPKI::Stack({Of(pki_.Site())});
  store.AddCRL(pki_.SiteCRL(), candidates.Get());
  // Loading a missing file keeps the CRL already in the store, unlike the empty file below, which
  // clears it.
  LoadRevocationStore(scratch_.Location("missing.pem"), store);
  EXPECT_EQ(store.CRLCount(), 1u);

  WriteFile(scratch_.Path("empty.pem"), "");
  LoadRevocationStore(scratch_.Location("empty.pem"), store);
  EXPECT_TRUE(store.IsEmpty());
}

TEST_F(RevocationStoreFileTest, AFileThatIsNotTheFormOrTooLargeIsRefused) {
  const AutoX509Stack candidates = TestPKI::Stack({Of(pki_.Site())});
  RevocationStore store;
  store.AddCRL(pki_.SiteCRL(), candidates.Get());
  // A single encoded CRL lacks the outer set that the loader expects.
  WriteFile(scratch_.Path("bad.pem"), CRLDER(pki_.SiteCRL()));
  EXPECT_THROW(LoadRevocationStore(scratch_.Location("bad.pem"), store), ReadX509_CRLStackFailed);
  // The CRL held before the failed load is gone, so a caller cannot count on the former contents
  // after this exception.
  EXPECT_TRUE(store.IsEmpty());

  WriteFile(scratch_.Path("huge.pem"), "");
  // This is 4294967296 bytes, one more than 32 bits can express. The wide type is needed because
  // shifting an int that far is undefined. Where the file system supports sparse files, the size
  // costs hardly any disk space.
  std::filesystem::resize_file(scratch_.Path("huge.pem"), std::uintmax_t{1} << 32);
  EXPECT_THROW(LoadRevocationStore(scratch_.Location("huge.pem"), store), RevocationStoreTooLarge);
}

// Two saves to one file at once (a gather's and the shut-down's) must not share the ".tmp".
TEST_F(RevocationStoreFileTest, ConcurrentSavesLeaveOneWholeFileAndNoTemporary) {
  const AutoX509Stack candidates = TestPKI::Stack({Of(pki_.Site()), Of(pki_.Registrar())});
  RevocationStore first;
  first.AddCRL(pki_.SiteCRL(), candidates.Get());
  RevocationStore second;
  second.AddCRL(pki_.ComputersRevokedCRL(), nullptr);
  const AutoX509_CRL registrars = TestCRLBuilder(pki_.Registrar()).Revoke(3).Build();
  second.AddCRL(registrars.Get(), candidates.Get());
  // Both expected contents are fixed before the threads start, so each round can compare the file
  // with two whole results.
  const std::string firstBytes = first.Serialize();
  const std::string secondBytes = second.Serialize();
  // A clash between two saves depends on timing, so one round would prove little.
  for (int round = 0; round < 100; ++round) {
    // An exception that leaves a thread's function ends the process, so each thread stores its
    // own. Separate slots need no lock.
    std::exception_ptr failures[2];
    std::thread one([&] {
      try {
        SaveRevocationStore(File(), first);
      } catch (...) {
        failures[0] = std::current_exception();
      }
    });
    std::thread two([&] {
      try {
        SaveRevocationStore(File(), second);
      } catch (...) {
        failures[1] = std::current_exception();
      }
    });
    // Both threads must be finished before the failures and the file are read, or the test itself
    // would race with them.
    one.join();
    two.join();
    ASSERT_FALSE(failures[0] || failures[1]) << "round " << round;
    const std::string bytes = FileBytes();
    // Either save may come last, but a mixed or shortened file would equal neither result.
    ASSERT_TRUE(bytes == firstBytes || bytes == secondBytes) << "round " << round;
    ASSERT_FALSE(TemporaryLeft()) << "round " << round;
  }
}

}  // namespace
