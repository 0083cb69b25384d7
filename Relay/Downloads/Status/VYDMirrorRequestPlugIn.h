#pragma once
#include <cstdint>
#include <memory>

#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugIn.h"
#include "Shared/Portable/Vantreel/HTTP/Server/LocalOperatorPeer.h"

class DownloadCache;
class DownloadSettingsProvider;
class OperatorRequestCheck;
class ServiceDownloadManager;

// The download status plug-in ("cgi-bin/qzenterprise/VYDMirrorRequest.exe", also
// "VYDMirrorRequest"): by the command of the last path segment (MirrorRequestURL.h) the
// "Download Status Report" page, the XML report "DownloadReport" plain or deflated, a retry of an
// action's failed downloads ("-retry?id=N", GET only) and the version text. Refusals and short
// answers are 200 "Configuration message" pages carrying their code in
// "x-vyd-download-mirror-status". The page, the reports and the retry show every download and
// change what the relay fetches, so they answer only the relay's own machine (IsLocalOperatorPeer:
// a loopback peer that is not the relay itself) or a request that the operator check admits;
// anyone else gets the 403 error page. Any other failure goes through the request's failure
// table: logged with "VYDMirrorRequest: " and answered 500 "Error:\n{message}" (408 "Request
// Timeout" to a client below its time-out) when nothing was sent.
// Threaded, by default one request at a time (setting "ThreadLimit" of "VYDMirrorRequest").
// Ownership: borrows the settings, cache, manager, operator check and peer look-up. Threads:
// request threads.
class VYDMirrorRequestPlugIn : public HTTPPlugIn {
 public:
  VYDMirrorRequestPlugIn(DownloadSettingsProvider& settings, DownloadCache& cache,
                         ServiceDownloadManager& manager, OperatorRequestCheck& operators,
                         const OwnPeerLookup& ownPeers = KernelOwnPeerLookup());

  void HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) override;

 protected:
  // A failure is the request's error line "Error:\n{description}", and its answer, while none
  // began, its status and text, text/plain.
  void LogExchangeFailure(HTTPPlugInInterface& interface, UText<UTF8> component,
                          const FailureAnswer& answer, UText<UTF8> description) override;
  void SendFailureAnswer(HTTPPlugInInterface& interface, const FailureAnswer& answer) override;

 private:
  void HandleMirrorRequest(HTTPPlugInInterface& interface);

  FailureAnswerTable requestFailures_;

  DownloadSettingsProvider& settings_;
  DownloadCache& cache_;
  ServiceDownloadManager& manager_;
  OperatorRequestCheck& operators_;
  const OwnPeerLookup& ownPeers_;
};

// A 200 "text/html" configuration message page with the code in "x-vyd-download-mirror-status",
// sent whole with its length. The message is escaped for HTML.
void WriteConfigurationMessage(HTTPPlugInInterface& interface, UText<UTF8> message,
                               std::int32_t code);
