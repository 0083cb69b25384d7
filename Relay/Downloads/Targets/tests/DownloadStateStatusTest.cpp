/*
 * Checks that two sample statuses give their exact names, and that the number 7, which is no
 * status, throws instead of yielding a text.
 */
#include <gtest/gtest.h>

#include "Relay/Downloads/Targets/DownloadStateStatus.h"
#include "Relay/Downloads/Targets/Errors.h"

namespace {

TEST(DownloadStateStatusTest, OnlyTheSevenStatusesHaveNames) {
  EXPECT_EQ(DownloadStateStatusName(DownloadStateStatus::kRequestSubmitted), "REQUEST_SUBMITTED");
  EXPECT_EQ(DownloadStateStatusName(DownloadStateStatus::kSuspended), "SUSPENDED");
  EXPECT_THROW(DownloadStateStatusName(static_cast<DownloadStateStatus>(7)),
               InvalidDownloadStateStatus);
}

}  // namespace
