#pragma once
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Relay/ReportUpload/Forwarding/ForwarderBackOff.h"
#include "Relay/ReportUpload/Forwarding/ParentPace.h"
#include "Relay/ReportUpload/Store/PostResultsForwardingSettings.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"
#include "Shared/Portable/Vantreel/Platform/RetrySchedule.h"
#include "Shared/Portable/Vantreel/Service/CrashReports.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Threads/MutexGuarded.h"
#include "Shared/Portable/Vantreel/Threads/Thread.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/FixedRandomBits.h"
#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/HTTP/FixedBodySizeLimit.h"
#include "tests/fakes/LogRecorder.h"
#include "tests/fakes/PKI/TestCertificateBuilder.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScopedOverride.h"
#include "tests/fakes/ScratchDirectory.h"

// What the tests of the two forwarders share: settings set by hand, fixed random bits, the
// parent's answers, a requester that counts its transfers, and readers of archives and containers.

inline constexpr std::int64_t kSecond = kMicrosecondsPerSecond;

// Forwarding settings a test sets by hand.
class TestForwardingSettings : public PostResultsForwardingSettings {
 public:
  std::int64_t GetResultTimeLimit() override { return resultTimeLimit; }
  std::uint64_t GetResultSizeLimit() override {
    if (onResultSizeLimit) {
      onResultSizeLimit();
    }
    return resultSizeLimit;
  }
  std::uint64_t GetQueryResultSizeLimit() override { return queryResultSizeLimit; }
  CopiedUString<UTF8> GetParentRelayURL() override { return CopiedUString<UTF8>(url); }
  std::int64_t GetPostTimeout() override { return postTimeout; }
  AutoX509 GetEncryptionCertificate() override {
    return certificate.Get() == nullptr ? AutoX509() : DuplicateX509(certificate.Get());
  }
  const EVP_CIPHER* GetEncryptionCipher() override { return EVP_aes_256_cbc(); }
  std::uint32_t GetBufferDirectoryMaxCount() override { return bufferMaxCount; }
  std::uint32_t GetBufferDirectoryMaxSize() override { return bufferMaxSize; }

  std::int64_t resultTimeLimit = 3 * kSecond;
  std::uint64_t resultSizeLimit = 1048576;
  // Called at every read of the result size limit (the report forwarder reads it once per walk
  // of a directory, after the walk began).
  std::function<void()> onResultSizeLimit;
  std::uint64_t queryResultSizeLimit = 1048576;
  std::string url;
  std::int64_t postTimeout = 600 * kSecond;
  AutoX509 certificate;
  // The report buffer's limits, the defaults unless a test sets others.
  std::uint32_t bufferMaxCount = 10000;
  std::uint32_t bufferMaxSize = 3145728;
};

inline FakeReply Accepted(const std::string& status = "1") {
  return FakeReply::Answer(200, "OK", "", {"x-tarvok-itclient-status: " + status});
}

// The plain requester (or `through`, when a test sets one), counting the requests it finished: a
// transfer waits in the fake clock too, so a test moves the clock only once the forwarder's
// requests are over. Each transfer takes a millisecond of the fake clock, as a real one takes some
// time.
class CountingRequester : public HTTPRequester {
 public:
  explicit CountingRequester(FakeClock& clock) : clock_(clock) {}

  void Transport(UText<UTF8> method, CopiedUString<UTF8> url, BoundedAnswer& receiver,
                 std::uint64_t bodyLength, const HTTPHeaderMap& headers, Interruptor* interruptor,
                 bool downstream, bool tlsPolicy, const HTTPRequestOptions& options) override {
    ++started_;
    struct Count {
      FakeClock& clock;
      std::atomic<std::size_t>& finished;
      ~Count() {
        clock.Advance(1000);
        ++finished;
      }
    } count{clock_, finished_};
    if (through != nullptr) {
      through->Request(method, std::move(url), receiver, receiver.RequestBody(), bodyLength,
                       headers, interruptor, downstream, tlsPolicy, options);
      return;
    }
    HTTPRequester::Transport(method, std::move(url), receiver, bodyLength, headers, interruptor,
                             downstream, tlsPolicy, options);
  }
  // The requester that sends, set before the forwarder starts; none: the plain one.
  HTTPRequester* through = nullptr;
  // True once `count` requests finished; false after a minute.
  bool WaitForFinished(std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (finished_.load() < count) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // The transfers begun, and those finished, so far.
  std::size_t Started() const noexcept { return started_.load(); }
  std::size_t Finished() const noexcept { return finished_.load(); }

 private:
  FakeClock& clock_;
  std::atomic<std::size_t> started_{0};
  std::atomic<std::size_t> finished_{0};
};

// The sections of a result archive.
inline std::vector<std::string> Sections(const std::string& archive) {
  std::vector<std::string> sections;
  std::size_t at = 0;
  while (at < archive.size()) {
    EXPECT_EQ(archive.substr(at, 7), "PRFILE:");
    std::uint64_t length = 0;
    for (int i = 0; i < 8; ++i) {
      length = (length << 8) | static_cast<unsigned char>(archive.at(at + 7 + i));
    }
    sections.push_back(archive.substr(at + 15, length));
    at += 15 + length;
  }
  return sections;
}

// The content of a container: stored, or inflated.
inline std::string ContainerContent(const std::string& container) {
  const std::string tag = container.substr(0, 8);
  if (tag == std::string("##SN001\0", 8)) {
    return container.substr(12);
  }
  EXPECT_EQ(tag, std::string("##SC001\0", 8));
  // Sized to the container and grown while too small: drivers decode every report of a load.
  for (std::size_t capacity = container.size() * 4 + (64 << 10);; capacity *= 2) {
    std::string out(capacity, '\0');
    uLongf length = out.size();
    const int result = uncompress(reinterpret_cast<Bytef*>(out.data()), &length,
                                  reinterpret_cast<const Bytef*>(container.data() + 12),
                                  container.size() - 12);
    if (result != Z_BUF_ERROR || capacity > (1u << 30)) {
      EXPECT_EQ(result, Z_OK);
      out.resize(result == Z_OK ? length : 0);
      return out;
    }
  }
}

// What libcrypto's own PKCS#7 decryption gives of an "##SE001" body for the recipient.
inline std::string Decrypted(const std::string& body, const CertificateAndKey& recipient) {
  EXPECT_EQ(body.substr(0, 8), std::string("##SE001\0", 8));
  const auto* position = reinterpret_cast<const unsigned char*>(body.data() + 8);
  PKCS7* structure = d2i_PKCS7(nullptr, &position, static_cast<long>(body.size() - 8));
  if (structure == nullptr) {
    ADD_FAILURE() << "not PKCS#7";
    return std::string();
  }
  BIO* output = BIO_new(BIO_s_mem());
  EXPECT_EQ(
      PKCS7_decrypt(structure, recipient.key.Get(), recipient.certificate.Get(), output, 0), 1);
  char* data = nullptr;
  const long length = BIO_get_mem_data(output, &data);
  std::string plain(data, static_cast<std::size_t>(length));
  BIO_free(output);
  PKCS7_free(structure);
  return plain;
}

// What a test of one forwarder thread needs: a fake clock, fixed random bits (all zero unless the
// test sets others), a fake parent that accepts, settings posting to it, and the stepping of
// cycles. The test's own fixture adds the forwarder, starts `thread` on it and calls Stop in its
// destructor, before the forwarder goes.
struct ForwarderThreadFixture {
  ForwarderThreadFixture() {
    settings.url = parent.URL("/cgi-bin/bfenterprise/PostResults.exe");
    parent.SetDefaultReply(Accepted());
  }
  // Lets the thread run until it has made `requests` requests in all and waits for its next
  // cycle; answers that cycle's time.
  std::int64_t Settle(std::size_t requests) {
    EXPECT_TRUE(requester.WaitForFinished(requests));
    return clock.WaitUntilWaiting();
  }
  // Runs the next cycle and waits until it is done; answers the time of the one after.
  std::int64_t NextCycle(std::size_t requests) {
    clock.RunNext();
    return Settle(requests);
  }
  // Runs cycles, however many transfers each makes, until `done` holds after one; false when it
  // did not within `cycles`.
  bool CycleUntil(const std::function<bool()>& done, int cycles) {
    for (int cycle = 0; cycle < cycles; ++cycle) {
      clock.RunNext();
      Park();
      if (done()) {
        return true;
      }
    }
    return false;
  }
  // Waits until the thread waits in the clock with no transfer under way (a transfer waits in the
  // clock too): no transfer began or ended around a wait that found it waiting.
  void Park() {
    for (;;) {
      const std::size_t started = requester.Started();
      const std::size_t finished = requester.Finished();
      if (started != finished) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      clock.WaitUntilWaiting();
      if (requester.Started() == started && requester.Finished() == finished) {
        return;
      }
    }
  }
  void Stop() {
    stop.Set();
    thread = Thread();
  }
  std::vector<std::string> Bodies() const {
    std::vector<std::string> bodies;
    for (const FakeRequest& request : parent.Requests()) {
      bodies.push_back(request.body);
    }
    return bodies;
  }
  bool Failed() { return *parentFailed.Lock(); }
  // The parent's pace the forwarders share, made from the settings at the first call.
  ParentPace& Pace() {
    if (!pace) {
      pace.emplace(ForwarderBackOffOf(settings));
    }
    return *pace;
  }

  // Failures of files and encryption pass the crash guard: no reports of them.
  ScopedOverride<bool> noCrashReports{&DisableMiniDumps, true};
  ScratchDirectory scratch;
  FakeClock clock;
  ScopedClock installed{clock};
  FixedRandomBits randomBits;
  FakeParentServer parent;
  TestForwardingSettings settings;
  CountingRequester requester{clock};
  Event stop;
  MutexGuarded<bool> parentFailed{false};
  // The setting's default, 100 MB, unless the test sets another.
  FixedBodySizeLimit bodyLimit{100ull << 20};
  std::optional<ParentPace> pace;
  Thread thread;
};

// The trial of one network's refused posts beside another's that the tests of both forwarders
// run: twenty refused posts at once (`poison`), the forwarder started (`start`), then two refused
// posts a cycle for eighteen cycles and none after, and one clean post (`clean`) every third cycle
// of thirty-six, so that cycles in a row hold only refused fresh posts: each clean one must be
// taken (`taken`) within two cycles and the road never be at fault; then cycles until all 56
// refused ones are set aside (`aside`, at most twenty more); `log` then says no road fault, and the
// set-aside line once, for the refused network (`refusedNetwork`, "10.1.0.0/24"), counting all 56,
// at the pass that posts them again.
struct RefusedStreamTrial {
  const LogRecorder& log;
  std::string refusedNetwork;
  std::function<void()> poison;
  std::function<void()> start;
  std::function<void(const std::string& name)> clean;
  std::function<int(const std::string& name)> taken;
  std::function<std::size_t()> aside;
};

inline void RunRefusedStreamTrial(ForwarderThreadFixture& fixture,
                                  const RefusedStreamTrial& trial) {
  constexpr std::size_t kRefused = 20 + 2 * 18;
  for (int i = 0; i < 20; ++i) {
    trial.poison();
  }
  trial.start();
  fixture.Park();
  for (int cycle = 0; cycle < 36; ++cycle) {
    SCOPED_TRACE(cycle);
    if (cycle < 18) {
      trial.poison();
      trial.poison();
    }
    if (cycle % 3 != 0) {
      fixture.clock.RunNext();
      fixture.Park();
      EXPECT_FALSE(fixture.Failed());
      continue;
    }
    const std::string clean = "clean " + std::to_string(cycle);
    trial.clean(clean);
    for (int within = 0; within < 2 && trial.taken(clean) == 0; ++within) {
      fixture.clock.RunNext();
      fixture.Park();
    }
    EXPECT_EQ(trial.taken(clean), 1);
    EXPECT_FALSE(fixture.Failed());
  }
  for (int cycle = 0; cycle < 20 && trial.aside() < kRefused; ++cycle) {
    fixture.clock.RunNext();
    fixture.Park();
  }
  EXPECT_EQ(trial.aside(), kRefused);
  // The set-aside line comes at the pass that posts them again, a spacing after the first.
  const auto said = [&] {
    const std::vector<std::string> now = trial.log.Lines();
    return std::any_of(now.begin(), now.end(), [](const std::string& line) {
      return line.find("PostResultsForwarder: set aside ") != std::string::npos;
    });
  };
  for (int cycle = 0; cycle < 150 && !said(); ++cycle) {
    fixture.clock.RunNext();
    fixture.Park();
  }
  const std::vector<std::string> lines = trial.log.Lines();
  const auto count = [&](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  };
  EXPECT_EQ(count("takes none"), 0) << testing::PrintToString(lines);
  EXPECT_EQ(count("PostResultsForwarder: set aside "), 1) << testing::PrintToString(lines);
  EXPECT_EQ(count(" of " + trial.refusedNetwork + ", the first "), 1);
  // The line counts the spell's burst, not its first cycle.
  for (const std::string& line : lines) {
    if (const auto at = line.find("PostResultsForwarder: set aside "); at != std::string::npos) {
      EXPECT_EQ(std::stoull(line.substr(at + 32)), kRefused) << line;
    }
  }
}

// The trial of networks whose every post the parent refuses beside an honest network and the
// relay's own machine, that the tests of both forwarders run with two and twenty of them: each of
// `hostile` networks posts one refused post a cycle (`poison(network, name)`) for 40 cycles, the
// honest network a post every fifth cycle (`honest(name)`) and, once, one the parent refuses
// (`honest` of a name holding "refused"), the relay's own machine one every fourth cycle
// (`own(name)`), so that runs of cycles bring refused posts alone. Each honest post and each of the
// relay's own is taken (`taken`) within two cycles of its arrival, the parent-failure flag is never
// set and the relay's own machine is let in at the door (`ownAdmitted`) throughout.
struct ManyNetworksTrial {
  int hostile = 2;
  std::function<void(int network, const std::string& name)> poison;
  std::function<void(const std::string& name)> honest;
  std::function<void(const std::string& name)> own;
  std::function<void()> start;
  std::function<int(const std::string& name)> taken;
  std::function<bool()> ownAdmitted;
};

inline void RunManyNetworksTrial(ForwarderThreadFixture& fixture, const ManyNetworksTrial& trial) {
  trial.start();
  fixture.Park();
  std::vector<std::pair<std::string, int>> expected;
  for (int cycle = 0; cycle < 40; ++cycle) {
    SCOPED_TRACE(cycle);
    for (int network = 0; network < trial.hostile; ++network) {
      trial.poison(network, "bad " + std::to_string(network) + " " + std::to_string(cycle));
    }
    if (cycle % 5 == 0) {
      expected.emplace_back("honest " + std::to_string(cycle), cycle);
      trial.honest(expected.back().first);
    }
    if (cycle == 6) {
      trial.honest("honest refused");
    }
    if (cycle % 4 == 0) {
      expected.emplace_back("own " + std::to_string(cycle), cycle);
      trial.own(expected.back().first);
    }
    fixture.clock.RunNext();
    fixture.Park();
    EXPECT_FALSE(fixture.Failed());
    EXPECT_TRUE(trial.ownAdmitted());
    for (const auto& [name, at] : expected) {
      if (cycle >= at + 1) {
        EXPECT_EQ(trial.taken(name), 1) << name;
      }
    }
  }
}
