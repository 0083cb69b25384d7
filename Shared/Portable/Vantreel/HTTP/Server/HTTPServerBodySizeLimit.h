#pragma once
#include <cstdint>

// The largest request body the relay reads into memory (form bodies, key exchanges, mailbox
// requests): the relay setting "BodySizeLimit" of module "HTTPServer" (client settings, kind 2),
// in MB, default 100, read anew at every call so that a change takes effect at the next request,
// returned in bytes (times 1,048,576), at most 4,294,967,295: 4,096 MB and more are that limit,
// never a wrapped, tiny one.
// Threads: any thread.
std::uint64_t GetHTTPServerBodySizeLimit();
