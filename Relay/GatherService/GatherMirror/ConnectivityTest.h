#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Text/UText.h"

class GatherOptionsManager;
class HTTPRequester;
class Interruptor;

// Whether the relay reaches its parent and the content host. The bits stored as
// "ConnectivityTestResult": 1 the parent test was made ("_VYDGather_Download_CheckParentFlag"),
// 2 a parent URL is set, 4 the parent answered 200, 8 the content host test was made
// ("_VYDGather_Download_CheckInternetFlag"), 16 the content host answered 200. The parent's test
// URL is the current parent ("_VYDGather_Comm_ParentRelayURL", kept current by a parent switch)
// when set, else "DownloadMirror URL", then "/" unless it ends in "/" or "\", then
// "ConnectivityTest". The content host is "_VYDGather_ConnectivityTest_ContentHostURL"; while it is
// empty nothing is sent and only bit 8 is set. Never raises. Threads: the test's own
// (ConnectivityTestThread.h).

// Runs the test, stores the bits and answers whether bit 16 is set. The interruptor, when given,
// ends a probe in progress (it then counts as failed).
bool TestParentConnectivity(GatherOptionsManager& options, HTTPRequester& requester,
                            Interruptor* interruptor = nullptr);

// Whom a probe goes to. The parent's HTTPS certificate is judged as the requester judges the
// parent's; the content host's against the system's CA bundle together with the deployment's client
// CA (SystemAndClientCATrust.h).
enum class ConnectivityPeer { kParent, kContentHost };

// The whole of one probe: a peer that trickles its answer holds the test's thread no longer.
inline constexpr std::int64_t kConnectivityTestDeadline = 30'000'000;

// One GET with default options (but the content host's trust, the deadline above and the
// interruptor when given), the answer recorded within the default answer limit: true exactly when
// the status is 200. A failure (the limit, the least rate, the deadline and a stop included) logs
// "Exception testing connectivity: {description}" on debug and answers false.
bool RequestConnectivity(UText<UTF8> url, HTTPRequester& requester, ConnectivityPeer peer,
                         Interruptor* interruptor = nullptr);
