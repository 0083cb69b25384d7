#include <gtest/gtest.h>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Platform/ClientDataDirectoryNames.h"

namespace {

// Each name must pass as one validated path component and be joined byte for byte, in its case.
TEST(ClientDataDirectoryNamesTest, NamesJoinAsComponentsOfAStorageFolder) {
  const FileLocation keys = FileLocation("/data").Child(FileName(kKeyStorageFolderName));
  EXPECT_EQ(keys.Child(FileName(kClientCertificateFileName)).Text(),
            "/data/KeyStorage/__ClientCertificate.crt");
  for (UText<UTF8> name :
       {kClientCertificateFileName, kClientCertLegacyFileName, kClientCACertificateFileName,
        kClientCACertLegacyFileName, kEncryptedClientKeyFileName, kActionSiteMastheadFileName,
        kComputersRevokedFileName}) {
    EXPECT_EQ(keys.Child(FileName(name)).NameText(), name);
  }
}

}  // namespace
