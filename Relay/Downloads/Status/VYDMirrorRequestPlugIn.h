#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugIn.h"
#include "Shared/Portable/Vantreel/HTTP/Server/LocalOperatorPeer.h"

class DownloadCache;
class DownloadSettingsProvider;
class ServiceDownloadManager;

// The download status plug-in ("cgi-bin/qzenterprise/VYDMirrorRequest.exe", also
// "VYDMirrorRequest"): by the command of the last path segment (MirrorRequestURL.h) the
// "Download Status Report" page, the XML report "DownloadReport" plain or deflated, a retry of an
// action's failed downloads ("-retry?id=N", GET only) and the version text. Refusals and short
// answers are 200 "Configuration message" pages carrying their code in
// "x-vyd-download-mirror-status". The page, the reports and the retry show every download and
// change what the relay fetches, so they answer only the relay's own machine (IsLocalOperatorPeer:
// a loopback peer that is not the relay itself) or a request that the operator check admits;
// anyone else gets the 403 error page. Any other failure is logged with "VYDMirrorRequest: " and
// answered 500 "Error:\n{message}" when nothing was sent.
// Threaded, by default one request at a time (setting "ThreadLimit" of "VYDMirrorRequest").
// Ownership: borrows the settings, cache, manager and peer look-up. Threads: request threads.
class VYDMirrorRequestPlugIn : public HTTPPlugIn {
 public:
  using OperatorCheck = std::function<bool(const HTTPRequestParameters& request)>;

  VYDMirrorRequestPlugIn(DownloadSettingsProvider& settings, DownloadCache& cache,
                         ServiceDownloadManager& manager, OperatorCheck isOperatorRequest,
                         const OwnPeerLookup& ownPeers = KernelOwnPeerLookup());

  void HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) override;

 private:
  void HandleMirrorRequest(HTTPPlugInInterface& interface);

  DownloadSettingsProvider& settings_;
  DownloadCache& cache_;
  ServiceDownloadManager& manager_;
  const OperatorCheck isOperatorRequest_;
  const OwnPeerLookup& ownPeers_;
};

// A 200 "text/html" configuration message page with the code in "x-vyd-download-mirror-status",
// sent whole with its length. The message is escaped for HTML.
void WriteConfigurationMessage(HTTPPlugInInterface& interface, UText<UTF8> message,
                               std::int32_t code);
