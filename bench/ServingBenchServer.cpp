#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "Relay/Downloads/Serve/DownloadMirrorPlugIn.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServer.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/PlugInRegistry.h"
#include "Shared/Portable/Vantreel/OpenSSL/MappedHashes.h"
#include "Shared/Portable/Vantreel/Platform/SocketSystem.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "bench/BenchDownloadCache.h"

// The relay's server as the side-by-side drivers measure it, in a process of its own: its
// HTTPServer on a port of 127.0.0.1 that the system picks, serving the published folders of the
// web root (the first argument) as static files and, with a second argument, the files of that
// folder from a download cache of its own through the download mirror plug-in
// ("/qzmirror/downloads/sha1/{hex}", each file linked into the cache under its SHA-1). Writes the
// port as a decimal line on stdout once it listens, then pumps on a thread of its own until its
// standard input ends (the driver closes it, or ends), and removes its scratch folder. The drivers
// start it from their own build and, to compare two builds, from the other build's bench folder:
// its arguments and its line stay the same across builds. Exits 1 when it cannot serve.

namespace fs = std::filesystem;

namespace {

// Links each file of the folder into the cache (the cache moves the link, the folder keeps its
// file, and no byte is copied).
void CacheFiles(DownloadCache& cache, const fs::path& files, const fs::path& staging) {
  for (const fs::directory_entry& entry : fs::directory_iterator(files)) {
    fs::create_hard_link(entry.path(), staging);
    const FileLocation source(staging.c_str());
    cache.Add(source, MakeSHA256AndSHA1Hashes(source, nullptr));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ServingBenchServer <web root> [<files to cache>]\n");
    return 1;
  }
  if (!StartSocketSystem(0, 0, nullptr)) {
    std::fprintf(stderr, "the socket system did not start\n");
    return 1;
  }
  Event stop;
  // The driver ends the server by closing its input (or by ending).
  std::thread watch([&stop] {
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
    stop.Set();
  });
  int status = 1;
  try {
    BenchDownloadCache downloads(std::uint64_t{64} << 30, stop);
    PlugInRegistry registry;
    if (argc > 2) {
      CacheFiles(downloads.cache, argv[2], downloads.scratch.Path() + "/staging");
      registry.Register(std::make_unique<DownloadMirrorPlugIn>(downloads.settings, downloads.cache,
                                                               downloads.manager));
    }
    HTTPServerConfiguration configuration("VYDRelay");
    configuration.ServerRootPath = FileLocation(argv[1]);
    configuration.PortNumber = 0;
    configuration.BindAddressList = "127.0.0.1";
    HTTPServer server(configuration, registry, stop);
    std::printf("%u\n", static_cast<unsigned>(server.PortForTest()));
    std::fflush(stdout);
    server.PumpSockets();
    status = 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ServingBenchServer: %s\n", e.what());
  }
  // A driver still waiting for the port reads the end of the output instead.
  std::fclose(stdout);
  watch.join();
  return status;
}
