#include "Relay/GatherService/SiteGather/MirrorLayout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Relay/GatherService/MirrorFolders/MirrorDirectoryLockToken.h"
#include "Relay/GatherService/MirrorFolders/MirrorFolderNames.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/OpenSSL/AuthorizedDigestAlgorithms.h"
#include "Shared/Portable/Vantreel/OpenSSL/ManyVersionSHA1.h"
#include "Shared/Portable/Vantreel/Threads/Interruptor.h"
#include "tests/fakes/BudgetRoom.h"
#include "tests/fakes/Relay/GatherStateFixture.h"
#include "tests/fakes/Relay/SignedSiteListSupport.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    names.insert(item.path().filename().string());
  }
  return names;
}

std::string SHA1Of(const ManyVersion& version) { return ManyVersionSHA1(version).Text().StdString(); }

// Site 5's lists folder and version folders in the mirror root of the fixture's options, with the
// gather cache and the served sites beside them.
struct MirrorLayoutTest : GatherStateFixture {
  std::string lists;

  void SetUp() override {
    GatherStateFixture::SetUp();
    lists = SiteFolder("manydirlists_5");
    std::filesystem::create_directories(lists);
  }
  // Version 1,v (integral v): its readable list, naming the cached file "h{v}", the other files
  // of its SHA-1 and its "manymirror_" folder.
  void AddVersion(std::uint32_t v) {
    const ManyVersion version{1, v};
    const std::string sha1 = SHA1Of(version);
    WriteFile(lists + "/__mdirlist_" + sha1,
              ListDocument({{"version", std::to_string(v)}, {"source-versions", "1," + std::to_string(v)}},
                           {FileEntry("f.txt", {{"haurlname", "h" + std::to_string(v)}})}));
    for (const char* prefix : {"__mdirlistc_", "__fullsite_", "__alldiffs_"}) {
      WriteFile(lists + "/" + prefix + sha1, "x");
    }
    std::filesystem::create_directories(VersionFolder(v));
  }
  std::string VersionFolder(std::uint32_t v) {
    return options.GetSiteFolder()
        .Child(MakeMirrorFolderName(FileLocation("/"), 5, v, ManyVersion{1, v}).Name())
        .Text()
        .StdString();
  }
  void Prune(std::uint32_t keep, std::uint32_t committed) {
    PruneManyVersionSite(mirrorLocks, FileLocation(UText<UTF8>(lists)), options,
                         options.GetSiteFolder(), 5, keep, ManyVersion{1, committed});
  }
  // The versions whose folder and lists are there.
  std::vector<std::uint32_t> Versions() {
    std::vector<std::uint32_t> present;
    for (std::uint32_t v = 1; v <= 8; ++v) {
      const bool listed = std::filesystem::exists(lists + "/__mdirlist_" + SHA1Of({1, v}));
      EXPECT_EQ(std::filesystem::exists(VersionFolder(v)), listed) << v;
      if (listed) {
        present.push_back(v);
      }
    }
    return present;
  }
  std::string Cache(const std::string& name = "") {
    return options.GetGatherCacheFolder().Text().StdString() + (name.empty() ? "" : "/" + name);
  }
};

TEST_F(MirrorLayoutTest, PruneKeepsTheNewestVersionsAndEveryFileNamingThem) {
  for (std::uint32_t v = 1; v <= 8; ++v) {
    AddVersion(v);
  }
  const std::string difference = "__diffsite_" + SHA1Of({1, 1}) + "_to_" + SHA1Of({1, 2});
  WriteFile(lists + "/" + difference, "d");
  WriteFile(lists + "/__mdirlist_junk", "no list");
  std::filesystem::create_directories(SiteFolder("manymirror_51_1_7"));
  const std::set<std::string> before = Names(lists);

  Prune(7, 8);

  std::set<std::string> gone;
  for (const std::string& name : before) {
    if (!Names(lists).contains(name)) {
      gone.insert(name);
    }
  }
  const std::string sha1 = SHA1Of({1, 1});
  EXPECT_EQ(gone, (std::set<std::string>{"__mdirlist_" + sha1, "__mdirlistc_" + sha1,
                                         "__fullsite_" + sha1, "__alldiffs_" + sha1,
                                         "__mdirlist_junk"}));
  EXPECT_THAT(Versions(), ElementsAre(2, 3, 4, 5, 6, 7, 8));
  EXPECT_TRUE(std::filesystem::exists(SiteFolder("manymirror_51_1_7")));
}

TEST_F(MirrorLayoutTest, PruneNeverDropsTheCommittedVersionOrABusyFolder) {
  const struct {
    std::uint32_t keep, committed;
    std::vector<std::uint32_t> kept;
  } kCases[] = {{0, 8, {8}}, {2, 3, {3, 7, 8}}, {1, 8, {8}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE("keep " + std::to_string(c.keep) + ", committed 1," + std::to_string(c.committed));
    for (std::uint32_t v = 1; v <= 8; ++v) {
      AddVersion(v);
    }
    Prune(c.keep, c.committed);
    EXPECT_EQ(Versions(), c.kept);
  }

  // Held by another writer: its folder stays (its lists go with its version).
  for (std::uint32_t v = 1; v <= 8; ++v) {
    AddVersion(v);
  }
  MirrorDirectoryLockToken token(mirrorLocks);
  ASSERT_TRUE(token.TryAcquireLock(FileLocation(UText<UTF8>(VersionFolder(2)))));
  ClearLog();
  Prune(2, 8);
  EXPECT_TRUE(std::filesystem::exists(VersionFolder(2)));
  EXPECT_FALSE(std::filesystem::exists(VersionFolder(3)));
  EXPECT_THAT(Lines("Mirror folder in use, not deleted: ", "debug"),
              ElementsAre(HasSubstr(VersionFolder(2))));
}

TEST_F(MirrorLayoutTest, PruneRemovesALinkNeverWhatItPointsAt) {
  for (std::uint32_t v = 1; v <= 2; ++v) {
    AddVersion(v);
  }
  std::filesystem::create_directories(scratch.Path("outside"));
  WriteFile(scratch.Path("outside/keep.txt"), "k");
  std::filesystem::create_directory_symlink(scratch.Path("outside"), VersionFolder(1) + "/link");
  Prune(1, 2);
  EXPECT_FALSE(std::filesystem::exists(VersionFolder(1)));
  EXPECT_EQ(ReadFile(scratch.Path("outside/keep.txt")), "k");
}

TEST_F(MirrorLayoutTest, CacheIsCleanedOnlyAfterAPruneThatDeletedSomething) {
  AddVersion(1);
  AddVersion(2);
  const std::string served = options.GetWWWRootFolder().Text().StdString() + "/qzsites/site";
  std::filesystem::create_directories(served);
  WriteFile(served + "/__sdirlist",
            ListDocument({{"version", "3"}}, {FileEntry("s.txt", {{"haurlname", "served"}})}));
  for (const char* name : {"h1", "h2", "served", "orphan"}) {
    WriteFile(Cache(name), name);
  }
  Prune(7, 2);
  EXPECT_EQ(Names(Cache()), (std::set<std::string>{"h1", "h2", "served", "orphan"}));

  Prune(1, 2);
  EXPECT_EQ(Names(Cache()), (std::set<std::string>{"h2", "served"}));
}

TEST_F(MirrorLayoutTest, CleanupCorruptedDeletesFilesButNotFolders) {
  WriteFile(lists + "/__mdirlist_a", "a");
  WriteFile(lists + "/b", "b");
  std::filesystem::create_directories(lists + "/sub");
  WriteFile(lists + "/sub/c", "c");
  CleanupCorrupted(FileLocation(UText<UTF8>(lists)));
  EXPECT_EQ(Names(lists), (std::set<std::string>{"sub"}));
  EXPECT_EQ(ReadFile(lists + "/sub/c"), "c");
}

FileListEntry EntryFor(const std::string& name, const std::vector<OpenSSLHashValue>& digests) {
  return FileListEntry("FILE", UText<UTF8>("http://site/" + name), UText<UTF8>(name), 0, 1, digests,
                       ManyVersion(), ManyVersion(), "");
}

TEST_F(MirrorLayoutTest, CachedFilesAreFoundByNameThenByAnAllowedDigest) {
  const std::string h = SHA256HexForTest("a");
  const std::string g = "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8";  // SHA-1 of "a"
  const std::vector<OpenSSLHashValue> digests = {
      HashValueFromHexAndName(UText<UTF8>(h), "sha256"),
      HashValueFromHexAndName(UText<UTF8>(g), "sha1")};
  const FileLocation cache = options.GetGatherCacheFolder();
  auto locate = [&](const std::string& name) {
    return LocateCachedFile(cache, EntryFor(name, digests)).Text().StdString();
  };

  WriteFile(Cache(g + ".sha1"), "a");
  EXPECT_EQ(locate("a.txt"), Cache(g + ".sha1"));
  WriteFile(Cache("a.txt"), "a");
  EXPECT_EQ(locate("a.txt"), Cache("a.txt"));
  EXPECT_EQ(LocateCachedFile(cache, EntryFor("../../x", {})).Text().StdString(), Cache("x"));

  std::filesystem::remove(Cache("a.txt"));
  std::filesystem::remove(Cache(g + ".sha1"));
  WriteFile(Cache(h + ".sha256"), "a");
  AuthorizedDigestAlgorithms& digestLists = AuthorizedDigestAlgorithms::Instance();
  const DigestAlgorithmList download = digestLists.PreferredAlgorithms();
  const DigestAlgorithmList signature = digestLists.AllowedAlgorithms();
  digestLists.Set({CopiedUString<UTF8>(UText<UTF8>("sha1"))}, {CopiedUString<UTF8>(UText<UTF8>("sha1"))});
  const std::string onlySHA1 = locate("a.txt");
  digestLists.Set(download, signature);
  EXPECT_EQ(onlySHA1, Cache("a.txt"));
}

TEST_F(MirrorLayoutTest, SiteFilesEnterTheCacheOncePerAllowedDigest) {
  const std::string site = SiteFolder("enterprisemirror_5_1");
  std::filesystem::create_directories(site + "/sub");
  WriteFile(site + "/a.txt", "a");
  WriteFile(site + "/__maillist", "mail");
  WriteFile(site + "/__sdirlist", "list");
  WriteFile(site + "/__fullsite", "archive");
  WriteFile(site + "/sub/deep.txt", "deep");
  const std::string h = SHA256HexForTest("a");
  const std::string g = "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8";
  WriteFile(Cache(h + ".sha256"), "a");
  std::filesystem::last_write_time(Cache(h + ".sha256"), std::filesystem::file_time_type());
  const auto before = std::filesystem::last_write_time(Cache(h + ".sha256"));

  WriteRoom::Uncounted room;
  AddSiteFilesToGatherCache(options.GetGatherCacheFolder(), FileLocation(UText<UTF8>(site)), room);

  EXPECT_EQ(Names(Cache()),
            (std::set<std::string>{h + ".sha256", g + ".sha1", SHA256HexForTest("mail") + ".sha256",
                                   "1d6e1cf70ec6f9ab28d3ea4b27a49a77654d370e.sha1"}));
  EXPECT_EQ(std::filesystem::last_write_time(Cache(h + ".sha256")), before);
  EXPECT_EQ(ReadFile(Cache(g + ".sha1")), "a");
}

// The warm road's source: the cache gives each listed file whose bytes match the list, as a link
// when the cached file already has the listed time, else as a copy that takes it; a cached file of
// other bytes is refused and stays, and a file the cache lacks is left to be fetched.
TEST_F(MirrorLayoutTest, CachedFilesEnterAVersionOnlyWhenTheirHashMatches) {
  const std::string folder = scratch.Path("work");
  std::filesystem::create_directories(folder);
  const auto entry = [](const std::string& name, const std::string& bytes) {
    return FileEntry(name, {{"size", std::to_string(bytes.size())},
                            {"hashinfo", "sha256," + SHA256HexForTest(bytes)}});
  };
  const STDFileList list = ReadDocument(
      ListDocument({{"version", "1"}}, {entry("a.txt", "alpha"), entry("b.txt", "bravo"),
                                        entry("c.txt", "charlie"), entry("d.txt", "delta")}));
  WriteFile(Cache(SHA256HexForTest("alpha") + ".sha256"), "alpha");
  WriteFile(Cache(SHA256HexForTest("bravo") + ".sha256"), "bravo");
  WriteFile(Cache(SHA256HexForTest("charlie") + ".sha256"), "tampered");
  // a.txt already carries the list's time (kModified); b.txt the time it was written.
  const Time modified = TruncateToEvenSecond(list.Entries()[0].modified);
  FileItem(FileLocation(UText<UTF8>(Cache(SHA256HexForTest("alpha") + ".sha256"))))
      .SetLastWriteTime(modified);
  Interruptor never;
  BudgetRoom room(5);

  EXPECT_FALSE(PlaceFilesFromGatherCache(
      options.GetGatherCacheFolder(), FileLocation(UText<UTF8>(folder)), list,
      AuthorizedDigestAlgorithms::Instance().AllowedAlgorithms(), {}, never, room));
  // Only the copy took room.
  EXPECT_EQ(room.Taken(), 5u);

  EXPECT_EQ(Names(folder), (std::set<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(ReadFile(folder + "/a.txt"), "alpha");
  EXPECT_EQ(ReadFile(folder + "/b.txt"), "bravo");
  EXPECT_TRUE(
      std::filesystem::equivalent(folder + "/a.txt", Cache(SHA256HexForTest("alpha") + ".sha256")));
  EXPECT_FALSE(
      std::filesystem::equivalent(folder + "/b.txt", Cache(SHA256HexForTest("bravo") + ".sha256")));
  FileItem b;
  ASSERT_TRUE(b.Find(FileLocation(UText<UTF8>(folder + "/b.txt"))));
  EXPECT_EQ(b.LastWriteTime(), modified);
  EXPECT_EQ(ReadFile(Cache(SHA256HexForTest("charlie") + ".sha256")), "tampered");
  EXPECT_THAT(Lines("Cached file refused: "), Contains(HasSubstr("differs from its listed hash")));
}

}  // namespace
