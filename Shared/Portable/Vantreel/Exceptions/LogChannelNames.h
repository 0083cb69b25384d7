#pragma once
#include "Shared/Portable/Vantreel/Text/UText.h"

// The names of the log channels, which writers and filters compare exactly, case included. Every
// log statement, writer and filter names its channel by one of these.

// Errors and important events (start, stop, failures caught at boundaries); the log file always
// takes them, and until logging runs FoundationLog writes them to stderr.
inline constexpr UText<UTF8> kCriticalChannel = "critical";
// Detailed progress of every component.
inline constexpr UText<UTF8> kDebugChannel = "debug";
// Performance figures.
inline constexpr UText<UTF8> kPerformanceChannel = "performance";
// The lines of timing scopes.
inline constexpr UText<UTF8> kTimingChannel = "timing";
// Audit records, which no writer of the relay takes.
inline constexpr UText<UTF8> kAuditChannel = "audit";
// TLS failures of incoming connections.
inline constexpr UText<UTF8> kAuditSSLChannel = "audit-ssl";
