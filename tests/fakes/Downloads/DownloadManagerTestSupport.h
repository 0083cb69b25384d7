#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Relay/Downloads/Cache/DownloadCache.h"
#include "Relay/Downloads/State/DownloadState.h"
#include "Relay/Downloads/State/InitializeDownloadStateDatabase.h"
#include "Relay/Downloads/Targets/DownloadFileName.h"
#include "tests/fakes/Relay/RecordingNotificationQueue.h"
#include "Relay/Downloads/Settings/DownloadSettingsProvider.h"
#include "Relay/Downloads/Manager/DownloadJobStop.h"
#include "Relay/Downloads/Manager/Downloader.h"
#include "Relay/Downloads/Manager/RecordDownloadRequest.h"
#include "Relay/Downloads/Manager/ServiceDownloadManager.h"
#include "Relay/Downloads/Manager/UpstreamDownloadRequester.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/OpenSSL/MappedHashes.h"
#include "tests/fakes/PKI/OpenSSLTestSupport.h"
#include "Shared/Portable/Vantreel/SQLite/Database.h"
#include "Shared/Portable/Vantreel/Threads/Event.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"
#include "tests/fakes/ASCIICharacterSetNames.h"
#include "tests/fakes/FakeClock.h"
#include "tests/fakes/ScopedClock.h"
#include "tests/fakes/ScratchDirectory.h"
#include "Relay/Downloads/Manager/DownloadPlugins.h"
#include "Relay/Downloads/Manager/DownloadStateImport.h"

// Download settings on a scratch root: every folder below it, the limits set by the test.
class FakeDownloadSettings : public DownloadSettingsProvider {
 public:
  explicit FakeDownloadSettings(const ScratchDirectory& scratch) : scratch_(scratch) {}

  FileLocation GetDownloadStateDatabasePath() override { return Config("DownloadState.db"); }
  FileLocation GetDownloadPluginsDatabasePath() override { return Config("DownloadPlugins.db"); }
  FileLocation GetDownloadCacheDatabasePath() override { return Config("DownloadCache.db"); }
  FileLocation GetDownloadCacheFolder() override { return Made("downloads/sha1"); }
  FileLocation GetDownloadsFolder() override { return scratch_.Location("downloads"); }
  FileLocation GetActionURLsFolder() override { return scratch_.Location("downloads/ActionURLs"); }
  FileLocation GetActiveDownloadsFolder() override { return Made("downloads/ActiveDownloads"); }
  FileLocation GetDownloadWhitelistPath() override { return Config("DownloadWhitelist.txt"); }
  FileLocation GetDownloadFileName(const DownloadRequestTarget& target) override {
    return DownloadFileName(GetActiveDownloadsFolder(), target);
  }
  CopiedUString<UTF8> GetDownloadsURLPath() override { return "/qzmirror/downloads"; }
  CopiedUString<UTF8> GetDynamicDownloadURLPath(const OpenSSLHashValue&) override { return {}; }
  CopiedUString<UTF8> GetActionURLsURLPrefix(std::uint32_t) override { return {}; }
  std::uint32_t GetRetryLimit() override { return retryLimit; }
  Time GetRetryInterval() override { return retryInterval; }
  std::uint32_t GetMaxDownloadJobs() override { return maxDownloadJobs; }
  std::uint64_t GetCacheLimitBytes() override { return cacheLimitBytes; }
  Time GetCacheEvictionMinimumAge() override { return 24 * 3600 * kMicrosecondsPerSecond; }
  Time GetHourInterval() override { return 3600 * kMicrosecondsPerSecond; }
  bool GetUseDownloadService() override { return false; }
  bool GetUseUrlMoniker() override { return false; }
  bool GetCheckParentFlag() override { return true; }
  bool GetCheckInternetFlag() override { return true; }
  Time GetInactivityTimeout() override { return 0; }
  DownloadThrottleOptions GetThrottleSettings() override { return {}; }

  std::uint32_t retryLimit = 5;
  Time retryInterval = 10 * 60 * kMicrosecondsPerSecond;
  std::uint32_t maxDownloadJobs = 4294967295u;
  std::uint64_t cacheLimitBytes = 1u << 30;

 private:
  FileLocation Config(const std::string& name) const {
    CreateDirectoryChain(scratch_.Location("config"));
    return scratch_.Location("config/" + name);
  }
  FileLocation Made(const std::string& relative) const {
    CreateDirectoryChain(scratch_.Location(relative));
    return scratch_.Location(relative);
  }
  const ScratchDirectory& scratch_;
};

// One call of Downloader::Download.
struct DownloadCall {
  std::string target;
  std::string file;
  OwnURLUse ownURL = OwnURLUse::kAnywhere;
};

// Records each start; raises `failure` when set; runs `onDownload` (to start a fake transfer).
// The transfers started move at `movingBytesPerSecond` as the clock goes (Move, which the
// fixture's clock calls at each reading), so that the manager takes them for transfers that
// move; a test that tells each transfer's progress itself sets it to 0. Threads: Move from any
// thread that reads the clock; the rest on the manager's round thread.
class FakeDownloader : public Downloader {
 public:
  void Download(const DownloadRequestTarget& target, const FileLocation& file, ThreadGroup& threads,
                const std::shared_ptr<DownloadJobStop>& stop, OwnURLUse ownURL) override {
    if (!failure.empty()) {
      throw std::runtime_error(failure);
    }
    calls.push_back({FormatDownloadRequestTarget(target).Text().StdString(),
                     file.Text().StdString(), ownURL});
    {
      const std::lock_guard<std::mutex> hold(moving_);
      stops.push_back(stop);
    }
    if (onDownload) {
      onDownload(target, threads, *stop);
    }
  }
  void SayRoundFailures() noexcept override { ++roundsSaid; }
  // Every transfer receives what it moves from the last call on to `now` (monotonic).
  void Move(std::int64_t now) {
    const std::lock_guard<std::mutex> hold(moving_);
    if (movingBytesPerSecond != 0 && lastMove_ != 0 && now > lastMove_) {
      const auto bytes = static_cast<std::uint64_t>(now - lastMove_) * movingBytesPerSecond /
                         static_cast<std::uint64_t>(kMicrosecondsPerSecond);
      for (const auto& stop : stops) {
        stop->NoteWritten(bytes);
      }
    }
    lastMove_ = std::max(lastMove_, now);
  }

  std::vector<DownloadCall> calls;
  // The rounds whose failures the manager asked to be said.
  int roundsSaid = 0;
  // The stop of each call, in order, through which a fake transfer tells its progress.
  std::vector<std::shared_ptr<DownloadJobStop>> stops;
  std::string failure;
  std::function<void(const DownloadRequestTarget&, ThreadGroup&, DownloadJobStop&)> onDownload;
  std::atomic<std::uint64_t> movingBytesPerSecond{1u << 20};

 private:
  std::mutex moving_;
  std::int64_t lastMove_ = 0;
};

// The fixture's clock: each monotonic reading moves the transfers of the downloader attached
// (FakeDownloader::Move).
class TransfersMoveClock : public FakeClock {
 public:
  explicit TransfersMoveClock(FakeDownloader& downloader) : downloader_(downloader) {}
  std::int64_t MonotonicMicroseconds() override {
    const std::int64_t now = FakeClock::MonotonicMicroseconds();
    downloader_.Move(now);
    return now;
  }

 private:
  FakeDownloader& downloader_;
};

// Records every target asked of the parent and the size of each request; runs `onRequest` with
// the interruptor. With `neverAnswers`, a request holds until the test sets `asking` false (its
// deadline).
class FakeUpstreamRequester : public UpstreamDownloadRequester {
 public:
  void RequestFromParent(const std::vector<DownloadRequestTarget>& targets,
                         const std::vector<ClientAddressKey>& askedBy, ThreadGroup&,
                         ThreadInterruptor& interruptor) override {
    for (const DownloadRequestTarget& target : targets) {
      requested.push_back(FormatDownloadRequestTarget(target).Text().StdString());
    }
    requestSizes.push_back(targets.size());
    asking = neverAnswers;
    requesters.insert(requesters.end(), askedBy.begin(), askedBy.end());
    lastInterruptor = &interruptor;
    if (onRequest) {
      onRequest();
    }
  }
  bool IsParentAnswering() const noexcept override { return answering && hasParent; }
  bool HasParent() const noexcept override { return hasParent; }
  bool IsAsking() const noexcept override { return asking; }

  std::vector<std::string> requested;
  std::vector<std::size_t> requestSizes;
  bool neverAnswers = false;
  bool asking = false;
  // The requester of each target requested, in order.
  std::vector<ClientAddressKey> requesters;
  ThreadInterruptor* lastInterruptor = nullptr;
  std::function<void()> onRequest;
  // What IsParentAnswering answers while there is a parent, and whether there is one.
  bool answering = true;
  bool hasParent = true;
};

// What the manager asked of the plug-in manager and the importer.
struct PluginRecord {
  std::vector<std::string> pluginSchemes;  // HasPluginFor answers true for URLs starting so
  std::vector<std::string> batched;
  int startBatches = 0;
  int stopAlls = 0;
  int imports = 0;
  std::function<void()> onStopAll;
};

// Plug-ins and an importer that only record what the manager asks of them in a PluginRecord.
struct RecordingPlugins : DownloadPlugins, DownloadStateImport {
  explicit RecordingPlugins(PluginRecord& r) : record(r) {}
  bool HasPluginFor(UText<UTF8> url) override {
    for (const std::string& scheme : record.pluginSchemes) {
      if (url.StdString().rfind(scheme, 0) == 0) {
        return true;
      }
    }
    return false;
  }
  void AddToBatch(const DownloadRequestTarget& target, const FileLocation&) override {
    record.batched.push_back(FormatDownloadRequestTarget(target).Text().StdString());
  }
  void StartBatch() override { ++record.startBatches; }
  void StopAll() override {
    ++record.stopAlls;
    if (record.onStopAll) {
      record.onStopAll();
    }
  }
  void ImportFileBasedDownloadState() override { ++record.imports; }
  PluginRecord& record;
};

// A prepared download state and cache on a scratch root, the process clock a FakeClock, and a
// manager with recording fakes attached (made by Make, after the test prepared files).
struct DownloadManagerFixture {
  bool openSSL = (StartOpenSSLForTest(), true);
  ScratchDirectory scratch;
  FakeDownloader downloader;
  TransfersMoveClock clock{downloader};
  ScopedClock installed{clock};
  FakeDownloadSettings settings{scratch};
  bool initialized = (InitializeDownloadStateDatabase(settings.GetDownloadsFolder(),
                                                      settings.GetDownloadStateDatabasePath()),
                      true);
  DownloadCache cache{settings.GetDownloadCacheFolder(), settings.GetDownloadCacheDatabasePath(),
                      1u << 30, 24 * 3600 * kMicrosecondsPerSecond};
  RecordingNotificationQueue notifications;
  Event stop;
  FakeUpstreamRequester upstream;
  PluginRecord plugins;
  RecordingPlugins recordingPlugins{plugins};
  DownloadHandOver handOver;
  DownloadState state{settings.GetDownloadStateDatabasePath()};
  std::unique_ptr<ServiceDownloadManager> manager;

  ServiceDownloadManager& Make(bool direct = false) {
    manager = std::make_unique<ServiceDownloadManager>(
        settings, cache, notifications, stop, direct, ASCIICharacterSetNames(),
        DownloadCollaborators{handOver, upstream, downloader, recordingPlugins, recordingPlugins});
    return *manager;
  }

  // The status name of the target's row, "none" without one.
  std::string StatusOf(const DownloadRequestTarget& target) {
    const std::optional<DownloadStateRecord> record = state.GetState(target);
    return record ? std::string(DownloadStateStatusName(record->status).View()) : "none";
  }
  std::string ErrorText(const DownloadRequestTarget& target) {
    const std::optional<DownloadStateRecord> record = state.GetState(target);
    return record && record->error ? record->error->message.Text().StdString() : "";
  }
  // The file a transfer writes for the target, with the bytes.
  FileLocation WriteDownload(const DownloadRequestTarget& target, const std::string& bytes) {
    const FileLocation file = settings.GetDownloadFileName(target);
    WriteFile(std::string(file.Text().View()), bytes);
    return file;
  }
  // Puts a file with the bytes into the cache.
  void CacheBytes(const std::string& name, const std::string& bytes) {
    WriteFile(scratch.Path(name), bytes);
    cache.Add(scratch.Location(name), MakeSHA256AndSHA1Hashes(scratch.Location(name), nullptr));
  }
  // A DownloadRequest of `client` as the plug-in hands it over: its targets held, recorded, then
  // handed to the round.
  void HandOverRequest(const std::vector<DownloadRequestTarget>& upstream,
                       const std::vector<DownloadRequestTarget>& cached = {},
                       const char* client = "127.0.0.2") {
    DownloadHandOver::TargetHold hold(handOver, IPAddress(UText<UTF8>(client)));
    for (const std::vector<DownloadRequestTarget>* list : {&upstream, &cached}) {
      for (const DownloadRequestTarget& target : *list) {
        hold.Charge(target);
      }
    }
    hold.HandOver(RecordDownloadRequest(state, upstream, cached, settings.retryInterval), cached);
  }
  std::vector<std::string> QueueTexts() const {
    std::vector<std::string> texts;
    for (const DownloadRequestTarget& target : manager->QueueForTest()) {
      texts.push_back(FormatDownloadRequestTarget(target).Text().StdString());
    }
    return texts;
  }
};

inline std::string Text(const DownloadRequestTarget& target) {
  return FormatDownloadRequestTarget(target).Text().StdString();
}
// A SHA-1 value of hexadecimal digits.
inline OpenSSLHashValue SHA1Hex(const std::string& hex) { return HashValueFromHex(hex, kSHA1NID); }
