#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "Shared/Portable/Vantreel/Data/SharingPtr.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestParameters.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class Event;
class HTTPServerConfiguration;
class TunnelRefusalLog;
class UsageDB;

// One EDR thread as the EDR relay sees it: a queue of handed-over requests in front of a thread
// with its own event loop, which opens a tunnel for each. The relay makes its queues through an
// EDRRequestQueueMaker and owns them.
// Threads: QueueRequest on the server's pump thread, RequestStop and destruction on the thread
// that owns the relay.
class EDRRequestQueue {
 public:
  // Joins the thread (after RequestStop).
  virtual ~EDRRequestQueue() = default;
  // Takes the request, with its connection, and wakes the thread: 0; or -1 and keeps nothing when
  // the queue already holds its NumQueueSlots requests. The taker owns the connection from 0 on
  // (HTTPRequestParameters::Connection().ReleaseSocket()); the server never touches it again.
  virtual int QueueRequest(const SharingPtr<HTTPRequestParameters>& request) = 0;
  // Sets the thread's stopping flag and wakes its loop; the thread ends soon after. Never raises.
  virtual void RequestStop() noexcept = 0;
};

// Makes the queue of one thread: its name ("EDRRelayThread00" ...), the server settings and the
// stop event (both outlive the queue), NumQueueSlots, the usage database the thread counts into,
// the count of live tunnels, which the relay raises for every request it hands over and the
// thread lowers when that tunnel has ended, and the log of refused tunnels (all three outlive the
// queue). Raises what starting the thread raises.
using EDRRequestQueueMaker = std::function<std::unique_ptr<EDRRequestQueue>(
    UText<UTF8> name, const HTTPServerConfiguration& settings, Event& stopEvent,
    std::uint32_t numQueueSlots, UsageDB& usage, std::atomic<std::uint32_t>& liveTunnels,
    TunnelRefusalLog& refusals)>;
