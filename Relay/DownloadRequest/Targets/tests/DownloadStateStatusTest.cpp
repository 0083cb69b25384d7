/*
 * Spot-checks two status names and makes sure that the number 7, forced in by a cast, throws
 * InvalidDownloadStateStatus instead of yielding some text.
 */
#include <gtest/gtest.h>

#include "Relay/DownloadRequest/Targets/DownloadStateStatus.h"
#include "Relay/DownloadRequest/Targets/Errors.h"

namespace {

TEST(DownloadStateStatusTest, OnlyTheSevenStatusesHaveNames) {
  EXPECT_EQ(DownloadStateStatusName(DownloadStateStatus::kRequestSubmitted), "REQUEST_SUBMITTED");
  EXPECT_EQ(DownloadStateStatusName(DownloadStateStatus::kSuspended), "SUSPENDED");
  EXPECT_THROW(DownloadStateStatusName(static_cast<DownloadStateStatus>(7)),
               InvalidDownloadStateStatus);
}

}  // namespace
