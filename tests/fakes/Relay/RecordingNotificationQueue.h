#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Relay/ClientRegister/ClientRegisterSettings.h"
#include "Relay/Notification/OutgoingNotificationQueue.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequester.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "Shared/Portable/Vantreel/Values/ManyVersion.h"
#include "tests/fakes/Interfaces/FakeActionSiteMasthead.h"
#include "tests/fakes/Relay/FakeRegistrationList.h"

// The parts the real queue is built on, made before it.
struct RecordingNotificationQueueParts {
  FakeRegistrationList registrations;
  ClientRegisterSettings settings;
  HTTPRequester requester;
  FakeActionSiteMasthead masthead;
};

// An outgoing notification queue that sends nothing and records each announcement of the gather
// and download code as one text: "NotifySiteVersion {url} {version}", "NotifySiteManyVersion {url}
// {many-version}", "NotifyActionSiteVersion {many-version}", "NotifyDownloadAvailable {action}",
// "NotifyMailboxes {count}", "NotifyDynamicDownload {algorithm}:{hex}". Threads: any (one lock).
class RecordingNotificationQueue : private RecordingNotificationQueueParts,
                                   public OutgoingNotificationQueue {
 public:
  RecordingNotificationQueue()
      : OutgoingNotificationQueue(registrations, settings, requester, masthead) {}

  void NotifyActionSiteVersion(const ManyVersion& version) override {
    Record("NotifyActionSiteVersion " + FormatManyVersion(version).Text().StdString());
  }
  void NotifySiteManyVersion(UText<UTF8> siteURL, const ManyVersion& version) override {
    Record("NotifySiteManyVersion " + siteURL.StdString() + " " +
           FormatManyVersion(version).Text().StdString());
  }
  void NotifySiteVersion(UText<UTF8> siteURL, std::uint32_t version) override {
    Record("NotifySiteVersion " + siteURL.StdString() + " " + std::to_string(version));
  }
  void NotifyDownloadAvailable(std::uint32_t actionID) override {
    Record("NotifyDownloadAvailable " + std::to_string(actionID));
  }
  void NotifyDynamicDownload(const OpenSSLHashValue& digest) override {
    Record("NotifyDynamicDownload " + digest.AlgorithmName().StdString() + ":" +
           digest.ToHexStdString());
  }
  void NotifyMailboxes(const std::vector<MailboxVersionItem>& items) override {
    Record("NotifyMailboxes " + std::to_string(items.size()));
  }

  std::vector<std::string> Notifications() {
    const std::lock_guard<std::mutex> hold(lock_);
    return notifications_;
  }
  void Clear() {
    const std::lock_guard<std::mutex> hold(lock_);
    notifications_.clear();
  }
  // Runs on the announcing thread with each announcement, before it is recorded: what a client
  // would find at that moment.
  void OnAnnouncement(std::function<void(const std::string&)> hook) {
    const std::lock_guard<std::mutex> hold(lock_);
    onAnnouncement_ = std::move(hook);
  }

 private:
  void Record(std::string text) {
    std::function<void(const std::string&)> hook;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      hook = onAnnouncement_;
    }
    if (hook) {
      hook(text);
    }
    const std::lock_guard<std::mutex> hold(lock_);
    notifications_.push_back(std::move(text));
  }

  std::mutex lock_;
  std::vector<std::string> notifications_;
  std::function<void(const std::string&)> onAnnouncement_;
};
