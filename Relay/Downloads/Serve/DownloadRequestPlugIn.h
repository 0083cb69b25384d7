#pragma once
#include <memory>

#include "Relay/Downloads/Manager/DownloadReceivers.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugIn.h"

class DataReceiver;
class DataReader;
class DownloadCache;
class DownloadSettingsProvider;

// "cgi-bin/DownloadRequest" (and "DownloadRequest"), threaded: the downloads child relays want.
// A POST body lists targets (DownloadRequestProtocol.h); each is answered "Available" when the
// relay has it (IsDownloadAvailable), and then handed to the manager to record it when the download
// state has no row for it yet, else "InProcess" and submitted to the manager, which asks the
// relay's parent. A target whose handling fails is logged on "critical" as "Unexpected exception
// while processing download request: {message}" and left out of the reply, among them a dynamic
// target without a sha1 or sha256 digest (UnverifiableDownloadRequestTarget), which the cache could
// never find. Answers: 405 "Only HTTP POSTs are allowed." to other methods; 200 with the reply
// body; 500 with the failure's message when the body does not read or the download state does not
// open (408 "Request Timeout" for a client below its time-out), through the request's failure
// table, logged as a request error with "DownloadRequestPlugIn: ". All text/plain; charset=UTF-8.
// Ownership: borrows the settings, the cache and the manager, which outlive the server. Threads:
// request threads, any number at once; each request opens its own download state connection.
class DownloadRequestPlugIn : public HTTPPlugIn {
 public:
  DownloadRequestPlugIn(DownloadSettingsProvider& settings, DownloadCache& cache,
                        DownloadRequestReceiver& manager);

  void HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) override;
  // The body of a POST read from the reader and the reply written to the receiver (begun and
  // ended); the manager gets the request's targets once all are handled. Raises what reading the
  // body or opening the download state raises.
  void ProcessRequest(DataReader& body, DataReceiver& reply);

 protected:
  // A failure's answer, while none began: its status and text, text/plain.
  void SendFailureAnswer(HTTPPlugInInterface& interface, const FailureAnswer& answer) override;

 private:
  FailureAnswerTable requestFailures_;
  DownloadSettingsProvider& settings_;
  DownloadCache& cache_;
  DownloadRequestReceiver& manager_;
};
