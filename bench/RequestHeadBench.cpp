#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderSizeLimit.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestHeadParser.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestParameters.h"
#include "Shared/Portable/Vantreel/Text/ExceptionPL.h"

namespace {

constexpr std::uint32_t kMaxRequestLineLength = 262144;
// The relay's default header size limit, 800 KB.
constexpr std::uint32_t kHeaderSizeLimit = 800 * 1024;

// A registration request as an agent sends it, 400 bytes with its blank line.
std::string RegistrationHead() {
  std::string head =
      "GET /cgi-bin/qzenterprise/ClientRegister.exe?RequestType=RegisterMe60&ClientVersion=9.7.3.12"
      "&Body=0&SequenceNumber=17&MinRelayVersion=7.1.1.0 HTTP/1.1\r\n"
      "Host: relay.example.test:52311\r\n"
      "User-Agent: TarvokClient/9.7.3.12\r\n"
      "Accept: */*\r\n"
      "x-tarvok-itclient-computerid: 1234\r\n"
      "x-tarvok-itclient-registration: yes\r\n"
      "x-vyd-download-throttlegroup: default\r\n"
      "Connection: keep-alive\r\n"
      "X-Pad: ";
  head += std::string(400 - head.size() - 4, 'p') + "\r\n\r\n";
  return head;
}

// The most a client can make the pump parse: short fields of distinct names, each sorting before
// the ones already held, until the header size limit refuses the head.
std::string HeadOverTheLimit() {
  std::string head = "GET / HTTP/1.1\r\n";
  for (int field = 99999; field > 79999; --field) {
    head += "X" + std::to_string(field) + ": v\r\n";
  }
  return head + "\r\n";
}

// Parses the head with a new record and parser per head, as the pump makes them for every request,
// feeding it in blocks of `blockBytes`. Answers whether the head completed.
bool ParseHead(const std::string& head, std::size_t blockBytes) {
  HTTPRequestParameters request{AcceptedSocket()};
  HTTPRequestHeadParser parser(request, kMaxRequestLineLength);
  for (std::size_t at = 0; at < head.size() && !parser.IsDone(); at += blockBytes) {
    const std::size_t end = std::min(head.size(), at + blockBytes);
    parser.Feed(ConstByteRange(head.data() + at, head.data() + end));
  }
  benchmark::DoNotOptimize(request.Headers().IsEmpty());
  return parser.IsComplete();
}

void Heads(benchmark::State& state, std::size_t blockBytes) {
  const std::string head = RegistrationHead();
  for (auto _ : state) {
    if (!ParseHead(head, blockBytes)) {
      state.SkipWithError("the head did not complete");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("heads of 400 bytes");
}

void HeadInOneBlock(benchmark::State& state) { Heads(state, 1024); }
void HeadByteByByte(benchmark::State& state) { Heads(state, 1); }
BENCHMARK(HeadInOneBlock);
BENCHMARK(HeadByteByByte);

void HeadAtTheHeaderLimit(benchmark::State& state) {
  const std::uint32_t previous = SetHTTPHeaderSizeLimit(kHeaderSizeLimit);
  const std::string head = HeadOverTheLimit();
  for (auto _ : state) {
    try {
      ParseHead(head, 1024);
      state.SkipWithError("the head was not refused");
      break;
    } catch (const ExceptionPL&) {
      // The header size limit: the refusal this measures.
    }
  }
  SetHTTPHeaderSizeLimit(previous);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("heads refused at the header size limit");
}
BENCHMARK(HeadAtTheHeaderLimit)->Unit(benchmark::kMillisecond);

}  // namespace
