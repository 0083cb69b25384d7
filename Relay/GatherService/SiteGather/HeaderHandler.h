#pragma once
#include <cstdint>
#include <functional>

#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The header handler of one gather transfer: writes the transfer's extra request headers and reads
// the reply head. The base writes only the "User-Agent: " line and reads the content length, the
// status code and the back-channel flag; DirectoryHeaderHandler adds the directory request's own.
// Subclasses call the base operations first. Failures: neither operation raises for bad header
// values. Threads: one transfer's thread.
class HeaderHandler {
 public:
  using LengthCallback = std::function<void(std::uint64_t length)>;

  // The agent text is the product word of the user agent ("Tarvok VYDGather"); the callback, when
  // set, is called once with each non-zero content length read.
  explicit HeaderHandler(UText<UTF8> agentText = "Tarvok VYDGather",
                         LengthCallback lengthCallback = {});
  virtual ~HeaderHandler() = default;
  HeaderHandler(const HeaderHandler&) = delete;
  HeaderHandler& operator=(const HeaderHandler&) = delete;

  // The whole reply head: "http/1.0 {code} {reason}" CR LF, one "{name}: {value}" line per header
  // (lower-case names), an empty line. Three independent, case-sensitive searches: the first
  // "content-length:" (a non-zero decimal value becomes the length and is handed to the callback;
  // anything else makes the length 0 and sets the empty flag; absent leaves both), the first
  // "http/" (the number after the protocol version becomes the status when it parses, else the
  // status stays), and "x-vyd-sendbackchannel:" anywhere (the flag, true or false).
  virtual void ReadReplyHead(UText<UTF8> head);
  // Appends complete header lines, each ended by CR LF: "User-Agent: " and GatherUserAgent.
  virtual void WriteRequestHeaders(CopiedUString<UTF8>& headers);

  bool ContentLengthEmpty() const noexcept { return contentLengthEmpty_; }
  std::uint64_t ContentLength() const noexcept { return contentLength_; }
  std::uint32_t StatusCode() const noexcept { return statusCode_; }
  bool SendBackChannel() const noexcept { return sendBackChannel_; }

 private:
  bool contentLengthEmpty_ = false;
  std::uint64_t contentLength_ = 0;
  CopiedUString<UTF8> agentText_;
  LengthCallback lengthCallback_;
  std::uint32_t statusCode_ = 0;
  bool sendBackChannel_ = false;
};

// The user agent of a gather transfer. Default: "(" agent " 9.7.3.12)". With the browser user
// agent of the current user's registry (key "Software\Microsoft\Windows\CurrentVersion\Internet
// Settings", value "User Agent") holding ")": its text before the first ")", "; ", the agent,
// " 9.7.3.12)", then a blank and the text after that ")" when there is any. Read at every call.
CopiedUString<UTF8> GatherUserAgent(UText<UTF8> agentText);
