/*
 * Checks that LineFlattener joins text pieces into one string, writing its own break text for each
 * line break.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Data/LineFlattener.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"

namespace {

TEST(LineFlattenerTest, WritesLinesWithItsOwnBreakText) {
  std::string bytes = "stale";
  StringReceiver target(bytes);
  std::string breakText = "\r\n";
  LineFlattener flattener(target, breakText);
  breakText = "??";  // the flattener keeps its own copy

  flattener.Begin(100);
  flattener.Text("<a>");
  flattener.Text("x");
  // The offsets leave no trace in the output: 7, 8 and 0, 0 both give one break.
  flattener.LineBreak(7, 8);
  flattener.LineBreak(0, 0);
  flattener.Text("</a>");
  flattener.End(0);
  EXPECT_EQ(bytes, "<a>x\r\n\r\n</a>");
}

}  // namespace
