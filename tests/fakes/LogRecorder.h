#pragma once
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// Records the lines written through FoundationLog on any thread while it lives, as
// "channel: line", and puts back what was installed before when it goes (also when the test fails
// on the way). Enabled channels: every one, or only those given; a channel that is not enabled
// reads as off (FoundationLog::IsEnabled) and its lines are not recorded. A recorder made while
// another lives takes over, and gives the lines back to the other when it goes.
// Threads: lines may come from any thread; the recorder belongs to the test's thread.
class LogRecorder {
 public:
  // Every channel enabled.
  LogRecorder();
  // Only `channels` enabled (none for an empty list): LogRecorder log{kCriticalChannel}.
  explicit LogRecorder(std::initializer_list<UText<UTF8>> channels);
  ~LogRecorder();
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  // From now on only these channels (none for an empty list), or every one.
  void EnableChannels(std::initializer_list<UText<UTF8>> channels);
  void EnableEveryChannel();
  // Every recorded line, "channel: line", in order.
  std::vector<std::string> Lines() const;
  // The recorded lines of one channel, without the channel.
  std::vector<std::string> LinesOn(UText<UTF8> channel) const;
  void Clear();
  // Waits until a recorded line contains the text; false after 10 s (a hung or missing report).
  bool WaitForLineContaining(const std::string& text) const;

 private:
  struct State;

  static bool IsEnabled(UText<UTF8> channel);
  static void Record(UText<UTF8> channel, UText<UTF8> line);

  std::unique_ptr<State> state_;
  LogRecorder* previousActive_;
  FoundationLog::Functions previousFunctions_;
};
