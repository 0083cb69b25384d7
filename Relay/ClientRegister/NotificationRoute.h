#pragma once
#include <compare>
#include <cstdint>
#include <vector>

// How a notification reaches one computer below the relay. Routes order by kind (signed), then by
// ComputerID (unsigned), the order of maps keyed by routes. Threads: plain values.
struct NotificationRoute {
  // Not reachable from this relay: the notification is dropped. ComputerID 0.
  static constexpr std::int32_t kRouteNone = 0;
  // To the computer itself by UDP datagram. ComputerID: the computer.
  static constexpr std::int32_t kRouteDirect = 1;
  // To a child relay over HTTP. ComputerID: the child relay.
  static constexpr std::int32_t kRouteChildRelay = 2;
  // To the proxy agent on the relay's own machine. ComputerID 0.
  static constexpr std::int32_t kRouteProxyAgent = 3;
  // To a replication server named by a one-byte ID; the relay's list never produces it.
  static constexpr std::int32_t kRouteServer = 4;

  std::int32_t kind = kRouteNone;
  std::uint64_t computerID = 0;

  friend auto operator<=>(const NotificationRoute&, const NotificationRoute&) = default;
};

// The result of a routing operation: the routes of every kind but none and direct, in the order
// produced, and the ComputerIDs to send to directly.
struct NotificationRoutes {
  std::vector<NotificationRoute> routes;
  std::vector<std::uint64_t> direct;
};
