#pragma once
#include <cstdint>

// The largest request body the relay reads into memory (form bodies, key exchanges, mailbox
// requests): the relay setting "BodySizeLimit" of module "HTTPServer" (client settings, kind 2),
// in MB, default 100, read anew at every call so that a change takes effect at the next request,
// returned in bytes (times 1,048,576), at most 4,294,967,295: 4,096 MB and more are that limit,
// never a wrapped, tiny one.
// Read by the request side only: a head's judgement for every plug-in
// (ServerPlugIn::IsBodyOverServerLimit), the body's (HTTPPlugInInterface::BodyLimit), and
// ConfiguredBodySizeLimit; everything else asks one of them or is handed a BodySizeLimit.
// Threads: any thread.
std::uint64_t GetHTTPServerBodySizeLimit();

// The body size limit as a component the run hands on: what sizes the bodies the relay sends up
// the tree and the queues that become them (a parent reads them within the same limit, taken to be
// this relay's own), and what bounds the answers it collects for them.
// Threads: any thread.
class BodySizeLimit {
 public:
  virtual ~BodySizeLimit() = default;
  // The limit in bytes, as it is now.
  virtual std::uint64_t Bytes() const = 0;
};

// The setting, read at every call (GetHTTPServerBodySizeLimit).
class ConfiguredBodySizeLimit final : public BodySizeLimit {
 public:
  std::uint64_t Bytes() const override { return GetHTTPServerBodySizeLimit(); }
};
