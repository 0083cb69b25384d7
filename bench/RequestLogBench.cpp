#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestLog.h"

namespace {

// Appends 1,000 lines of a request with a masked password per iteration to a daily file in a
// temporary folder: the open, write and close that every dispatched request costs the pump.
void RequestLogLines(benchmark::State& state) {
  std::string folder = (std::filesystem::temp_directory_path() / "request-log-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::optional<FileLocation> directory{FileLocation(folder.c_str())};
  const IPAddress peer("127.0.0.2");
  HTTPRequestLog log;
  for (auto _ : state) {
    for (int line = 0; line < 1000; ++line) {
      log.Write(directory, 7, "GET",
                "/cgi-bin/qzenterprise/ClientRegister.exe?RequestType=RegisterMe60"
                "&ClientVersion=9.7.3.12&Body=0&SequenceNumber=17&UserPassword=p",
                peer);
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  std::filesystem::remove_all(folder);
}
BENCHMARK(RequestLogLines)->Unit(benchmark::kMillisecond);

}  // namespace
