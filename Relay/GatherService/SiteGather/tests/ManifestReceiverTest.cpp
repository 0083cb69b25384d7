#include <gtest/gtest.h>

#include <string>

#include "Relay/GatherService/SiteGather/ManifestReceiver.h"
#include "Shared/Portable/Vantreel/Data/LineMaker.h"

namespace {

ArchivedSiteManifest Read(const std::string& bytes) {
  ArchivedSiteManifest manifest;
  ManifestReceiver receiver(manifest);
  LineMaker lines(receiver);
  lines.Begin();
  lines.Write(bytes.data(), bytes.data() + bytes.size());
  lines.End();
  return manifest;
}

TEST(ManifestReceiverTest, ReadsTheFirstThreeLines) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t first;
    std::uint32_t version;
    ManyVersion many;
    std::string url;
  };
  const Case cases[] = {
      {"Integral", "1\r\n42\r\nhttp://h/x/ext\r\n", 1, 42, ManyVersion(), "http://h/x/ext"},
      {"ManyVersion", "1\n42,1,2,3\nhttp://h/x/ext", 1, 42, ManyVersion{1, 2, 3}, "http://h/x/ext"},
      {"BlanksAndLaterLines", " 7 \n\t4 2\rhttp://h/x/ext\n\rignored\n", 7, 42, ManyVersion(),
       "http://h/x/ext"},
      {"Unparsable", "x\n4294967296,\nu", 0, 0, ManyVersion(), "u"},
      {"Short", "5", 5, 0, ManyVersion(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ArchivedSiteManifest manifest = Read(c.bytes);
    EXPECT_EQ(manifest.FirstLineNumber, c.first);
    EXPECT_EQ(manifest.Version, c.version);
    EXPECT_EQ(manifest.SiteManyVersion, c.many);
    EXPECT_EQ(manifest.SiteURL.Text().StdString(), c.url);
  }
  // A line longer than the cap keeps its start only.
  const std::string longURL(ManifestReceiver::kMaxLineBytes + 10, 'u');
  EXPECT_EQ(Read("1\n2\n" + longURL).SiteURL.Text().Length(), ManifestReceiver::kMaxLineBytes);
}

}  // namespace
