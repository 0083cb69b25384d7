/*
 * Pins the exact wording of three failure messages by calling the functions that build the errors.
 */
#include <gtest/gtest.h>

#include <string>

#include "Relay/Downloads/Targets/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"

namespace {

// The messages that a failed download's row keeps, and the status page shows.
TEST(ErrorsTest, CheckFailuresNameWhatWasRequestedAndWhatArrived) {
  EXPECT_EQ(DownloadSizeFailure(11, 10).Message().StdString(),
            "Requested size 11 does not match actual size 10");
  // The arrived digest is given in upper case and expected in lower case, so both digests in the
  // message are written alike whatever the input's spelling.
  EXPECT_EQ(
      DownloadHashFailure(HashValueFromHex("00ff", kSHA1NID), HashValueFromHex("ABCD", kSHA1NID))
          .Message()
          .StdString(),
      "Requested sha1 00ff does not match actual sha1 abcd");
  EXPECT_EQ(DownloadRequestTargetHashAlgorithmsNotUnique().Message().StdString(),
            "The hash algorithms specified for a DownloadRequestTarget must be unique.");
}

}  // namespace
