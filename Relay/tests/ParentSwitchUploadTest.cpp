#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Relay/ClientRegister/PlugIns/ParentSwitch.h"
#include "tests/fakes/Relay/UploadManagerTestSupport.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/Relay/UploadManagerTestSupport.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

// A parent switch while a file is half sent: the manager, paused for the switch and given the new
// host, sends the next chunk to the new parent, from where the old one stood.
TEST(ParentSwitchUploadTest, TheNextChunkGoesToTheNewParent) {
  const ScratchDirectory scratch;
  ASSERT_TRUE(WriteConfigurationString(kClientSettings, "VYDRelay", "UploadManager",
                                       "BufferDirectory", scratch.Path("buffer")));
  const std::string file = scratch.Path("buffer/sha1/") + std::string(40, 'e');
  std::filesystem::create_directories(scratch.Path("buffer/sha1"));
  std::ofstream(file, std::ios::binary) << std::string(1000, 'x');

  FakeParentServer oldParent;
  FakeParentServer newParent;
  oldParent.SetDefaultReply(UploadSuccess("200,0,0"));
  newParent.SetDefaultReply(UploadSuccess("1000,0,0"));
  HTTPRequester requester;
  SilentUploadLog log;
  SteppedUploadManager manager("VYDRelay", log, true);
  manager.SetParentRelayHost(UText<UTF8>(oldParent.URL("")));
  manager.SetRequester(requester);
  manager.Step();
  manager.Step();
  ASSERT_TRUE(oldParent.WaitForRequests(1));

  SwitchParentRelay(UText<UTF8>(newParent.URL("")), &manager);
  ASSERT_TRUE(newParent.WaitForRequests(1));
  EXPECT_EQ(newParent.Requests()[0].RequestLine(),
            "POST /cgi-bin/qzenterprise/postfile.exe?sha1=" + std::string(40, 'e') +
                "&range=200,999,1000 HTTP/1.1");
  EXPECT_EQ(oldParent.Requests().size(), 1u);
}

}  // namespace
