// Seeds the state root of VYD_ROOT for a look at the download status page: `before` (the relay not
// yet started) writes the storage settings, the port given as second argument, the development
// masthead and the download state with one action in each state but "In process" (5 Failed with
// its retries used up, 6 Ready with its file cached, 8 Pending with a hostile URL); `after` (the relay running, which resets interrupted downloads when it starts)
// marks action 7 as downloading. Exit status 0 on success, 2 with the reason on stderr otherwise.
#include <cstdio>
#include <cstring>
#include <string>

#include "Relay/Downloads/Cache/DownloadCache.h"
#include "Relay/Downloads/State/DownloadState.h"
#include "Relay/Downloads/State/InitializeDownloadStateDatabase.h"
#include "Relay/Downloads/Settings/DownloadSettings.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/OpenSSL/MappedHashes.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "tests/fakes/Masthead/DevelopmentMasthead.h"
#include "tests/fakes/ScratchDirectory.h"

namespace {

using T = DownloadRequestTarget;

void Before(const char* port) {
  WriteConfigurationString(kMachineSettings, "Dazovevari Ruruvo", "GlobalOptions", "StoragePath",
                           "server");
  WriteConfigurationString(kMachineSettings, "DididaririRaderi", "GlobalOptions", "StoragePath",
                           "client");
  WriteConfigurationString(kClientSettings, "VYDRelay", "HTTPServer", "PortNumber", port);
  SeedDevelopmentMasthead();
  DownloadSettings options;
  InitializeDownloadStateDatabase(options.GetDownloadsFolder(),
                                  options.GetDownloadStateDatabasePath());
  DownloadState state(options.GetDownloadStateDatabasePath());
  const T failed = T::Indexed(5, 1, UText<UTF8>("http://parent.example/5"));
  state.ReplaceActionDownloads(5, {failed});
  state.SetFailed(failed, DownloadErrorRecord{2, CopiedUString<UTF8>("boom")});
  state.StopRetrying(failed);

  const std::string staged = options.GetDownloadsFolder().Text().StdString() + "/staged";
  WriteFile(staged, "the ready file\n");
  const FileLocation source(staged.c_str());
  const MappedHashes hashes = MakeSHA256AndSHA1Hashes(source, nullptr);
  {
    DownloadCache cache(options.GetDownloadCacheFolder(), options.GetDownloadCacheDatabasePath(),
                        options.GetCacheLimitBytes(), options.GetCacheEvictionMinimumAge());
    cache.Add(source, hashes);
  }
  const T ready = T::Indexed(6, 1, UText<UTF8>("http://parent.example/6"));
  state.ReplaceActionDownloads(6, {ready});
  state.SetQueued(ready);
  state.SetCompleted(ready);
  state.SetIndexedHash(6, 1, hashes.SHA1());
  state.SetQueued(T::URLRequest(6));
  state.SetCompleted(T::URLRequest(6));

  const T pending = T::Indexed(8, 1, UText<UTF8>("http://h/<script>x</script>"));
  state.ReplaceActionDownloads(8, {pending});
  state.SetRequestSubmitted(pending);
}

void After() {
  DownloadSettings options;
  DownloadState state(options.GetDownloadStateDatabasePath());
  const T running = T::Indexed(7, 1, UText<UTF8>("http://parent.example/7"), std::nullopt, 1000);
  state.ReplaceActionDownloads(7, {running});
  state.SetQueued(running);
  state.SetDownloading(running);
  WriteFile(options.GetDownloadFileName(running).Text().StdString(), std::string(500, 'x'));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    StartOpenSSLForTest();
    if (argc == 3 && std::strcmp(argv[1], "before") == 0) {
      Before(argv[2]);
    } else if (argc == 2 && std::strcmp(argv[1], "after") == 0) {
      After();
    } else {
      std::fprintf(stderr, "usage: SeedDownloadStatus before PORT | after\n");
      return 2;
    }
    return 0;
  } catch (...) {
    std::fprintf(stderr, "Cannot seed the download status: %s\n",
                 DescribeCurrentException().Text().StdString().c_str());
    return 2;
  }
}
