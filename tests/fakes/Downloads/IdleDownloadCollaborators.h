#pragma once
#include <memory>
#include <stdexcept>
#include <vector>

#include "Relay/Downloads/Manager/DownloadHandOver.h"
#include "Relay/Downloads/Manager/DownloadPlugins.h"
#include "Relay/Downloads/Manager/DownloadStateImport.h"
#include "Relay/Downloads/Manager/Downloader.h"
#include "Relay/Downloads/Manager/ServiceDownloadManager.h"
#include "Relay/Downloads/Manager/UpstreamDownloadRequester.h"

// What a download manager works through in a test that fetches nothing: no plug-in serves any
// URL, there is nothing to import, and a transfer or a question to the parent fails to start
// (std::logic_error), as a manager without them refuses. A test may give its own downloader in
// place of the idle one (Collaborators(downloader)). Lives as long as the manager.
struct IdleDownloadCollaborators : DownloadPlugins,
                                   DownloadStateImport,
                                   Downloader,
                                   UpstreamDownloadRequester {
  bool HasPluginFor(UText<UTF8>) override { return false; }
  void AddToBatch(const DownloadRequestTarget&, const FileLocation&) override {}
  void StartBatch() override {}
  void StopAll() override {}
  void ImportFileBasedDownloadState() override {}
  void Download(const DownloadRequestTarget&, const FileLocation&, ThreadGroup&,
                const std::shared_ptr<DownloadJobStop>&, OwnURLUse) override {
    throw std::logic_error("No downloader in this test");
  }
  void RequestFromParent(const std::vector<DownloadRequestTarget>&,
                         const std::vector<ClientAddressKey>&, ThreadGroup&,
                         ThreadInterruptor&) override {
    throw std::logic_error("No upstream requester in this test");
  }

  DownloadCollaborators Collaborators() { return Collaborators(*this); }
  DownloadCollaborators Collaborators(Downloader& downloader) {
    return DownloadCollaborators{handOver, *this, downloader, *this, *this};
  }

  DownloadHandOver handOver;
};
