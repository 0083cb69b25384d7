#pragma once
#include <memory>

#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugIn.h"

class DataReceiver;
class DataReader;
class DownloadCache;
class DownloadHandOver;
class DownloadSettingsProvider;
class IPAddress;
class VolumeRoom;

// "cgi-bin/DownloadRequest" (and "DownloadRequest"), threaded: the downloads child relays want.
// A POST body lists targets (DownloadRequestProtocol.h); each is answered "Available" when the
// relay has it (IsDownloadAvailable), else "InProcess". Before the answer the request records them
// (RecordDownloadRequest.h): the targets the relay does not have become REQUEST_SUBMITTED where
// ShouldSubmitUpstream admits it (an indexed one outside the action's list held here never: it is
// answered "InProcess" and goes nowhere), and those it has but never recorded COMPLETED, in one
// transaction whose writes take the volume's room (VolumeWriteRoom over the database's folder);
// then it hands
// them to the manager's round (DownloadHandOver::TargetHold), which asks the parent for the first
// and pings the children for the others. A target whose handling fails is logged on "critical"
// as "Unexpected exception while processing download request: {message}" and left out of the
// reply, among them a dynamic target without a sha1 or sha256 digest
// (UnverifiableDownloadRequestTarget), which the cache could never find.
// Bounds: a body longer than the server's body size limit is refused before it is read, and one of
// more than kMostDownloadRequestTargets targets at the first target past them, both 413 "Request
// Entity Too Large" with the failure's message; the targets are held in the hand-over's room from
// the first one read (DownloadHandOver.h): 503 with DownloadTargetsRefused's message when it has
// none for them; a write refused by the volume's room is 503 "Service Unavailable", and the request
// then recorded nothing. Answers: 405 "Only HTTP POSTs are allowed." to other methods; 200 with the
// reply body; 400 with NotADownloadRequestTarget's message ("Target {n} is not a download request
// target: {reason}") for a line that is no target, the request then recording nothing; 500 with
// the failure's message when the body does not read otherwise or the download state does not open
// (408 "Request Timeout" for a client below its time-out), through the request's failure table,
// logged as a request error with "DownloadRequestPlugIn: ". All text/plain; charset=UTF-8.
// Ownership: borrows the settings, the cache, the hand-over and the room, which outlive the server.
// Threads: request threads, any number at once; each request opens its own download state
// connection.
class DownloadRequestPlugIn : public HTTPPlugIn {
 public:
  DownloadRequestPlugIn(DownloadSettingsProvider& settings, DownloadCache& cache,
                        DownloadHandOver& handOver, VolumeRoom& room);

  void HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) override;
  // The body of a POST of `client` read from the reader and the reply written to the receiver
  // (begun and ended); the manager gets the request's targets once all are recorded. Raises what
  // reading the body, holding its targets, opening or writing the download state raises.
  void ProcessRequest(DataReader& body, const IPAddress& client, DataReceiver& reply);

 protected:
  // A failure's answer, while none began: its status and text, text/plain.
  void SendFailureAnswer(HTTPPlugInInterface& interface, const FailureAnswer& answer) override;

 private:
  FailureAnswerTable requestFailures_;
  DownloadSettingsProvider& settings_;
  DownloadCache& cache_;
  DownloadHandOver& handOver_;
  VolumeRoom& room_;
};
