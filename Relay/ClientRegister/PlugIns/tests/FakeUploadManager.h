#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Relay/Interfaces/UploadParentSwitch.h"
#include "Shared/Portable/Vantreel/Threads/BackgroundWorker.h"

// An upload manager as the parent switch sees it: a running worker (initially paused, so it never
// works) that records, in order, each pause asked ("pause {seconds}", acknowledged at once), each
// host set through SetParentRelayHost ("host {text}") and each resume its thread served
// ("resumed"). A resume is served within a round (100 ms); its requester sees it after one 1 s
// sleep.
class FakeUploadManager : public BackgroundWorker, public UploadParentSwitch {
 public:
  FakeUploadManager() : BackgroundWorker(true, Clock::System()) { Start(); }
  ~FakeUploadManager() override {
    RequestStop(0);
    JoinWorkerThread();
  }

  bool RequestPause(std::uint32_t seconds) override {
    Note("pause " + std::to_string(seconds));
    return true;
  }
  BackgroundWorker& Worker() override { return *this; }
  void SetParentRelayHost(UText<UTF8> host) override { Note("host " + host.StdString()); }
  std::vector<std::string> Events() {
    const std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }

 protected:
  std::uint32_t DoWork() override { return 100; }
  void SetPaused(bool paused) override {
    if (!paused) {
      Note("resumed");
    }
    BackgroundWorker::SetPaused(paused);
  }

 private:
  void Note(std::string event) {
    const std::lock_guard<std::mutex> hold(lock_);
    events_.push_back(std::move(event));
  }

  std::mutex lock_;
  std::vector<std::string> events_;
};
