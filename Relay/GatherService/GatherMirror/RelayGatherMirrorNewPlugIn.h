#pragma once
#include <memory>

#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugIn.h"
#include "Shared/Portable/Vantreel/HTTP/Server/LocalOperatorPeer.h"

class ClientWriter;
class GatherState;
class OperatorRequestCheck;
class URLToGatherIDMap;

// The gather operator plug-in ("cgi-bin/qzenterprise/VYDGatherMirrorNew.exe", also
// "VYDGatherMirrorNew"). Its last path segment, decoded and compared ignoring case, names the
// command: "-gatherall" queues a gather of every mapped site and answers the list of them;
// "-gatherlatest" ("url") queues one site without expected version; "-gatherversion" ("url",
// "version", "useCRC") queues one site expecting that version (a CRC version with useCRC). Every
// other request goes to DispatchGatherMirrorNewCommand (the "Gather Status Report", "-version").
// The gather commands change what the relay fetches, so they are carried out only for the relay's
// own machine (IsLocalOperatorPeer: never a request the relay made itself) or a request that the
// operator check admits; any other requester gets 403 "Operator access required." and nothing is
// queued. A missing parameter is a 200 page of code 7; any failure, through the command's failure
// table, the plain-text 500 "Unhandled Exception" (408 "Request Timeout" to a client below its
// time-out) with the description in the request log.
// Ownership: borrows the map, the gather state, the operator check and the peer look-up. Threads:
// request threads, any number.
class RelayGatherMirrorNewPlugIn : public HTTPPlugIn {
 public:
  RelayGatherMirrorNewPlugIn(URLToGatherIDMap& map, GatherState& gatherState,
                             OperatorRequestCheck& operators,
                             const OwnPeerLookup& ownPeers = KernelOwnPeerLookup());

  void HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) override;

 protected:
  // The class's status and text as a plain-text answer of the client writer.
  void SendFailureAnswer(HTTPPlugInInterface& interface, const FailureAnswer& answer) override;

 private:
  URLToGatherIDMap& map_;
  GatherState& gatherState_;
  OperatorRequestCheck& operators_;
  const OwnPeerLookup& ownPeers_;
  FailureAnswerTable commandFailures_;
};
