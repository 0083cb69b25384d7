/*
 * Catches log lines by installing two static functions in FoundationLog, which pass each call on
 * to the active recorder. Recorders form a stack: a new one remembers the active recorder and the
 * installed functions, and its destructor puts both back, so they have to go in the reverse order
 * of their making. One mutex guards the active pointer and the state of all recorders, and a
 * condition variable wakes a waiting test when a line arrives.
 */
#include "tests/fakes/LogRecorder.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

struct LogRecorder::State {
  // Every channel when empty.
  std::optional<std::set<std::string>> channels;
  std::vector<std::string> lines;
};

namespace {

// The recorder that receives the lines; guarded by the mutex, as is every recorder's state.
std::mutex recorderLock;
std::condition_variable recorded;
LogRecorder* active = nullptr;

std::set<std::string> ChannelSet(std::initializer_list<UText<UTF8>> channels) {
  std::set<std::string> names;
  for (const UText<UTF8> channel : channels) {
    names.insert(channel.StdString());
  }
  return names;
}

}  // namespace

LogRecorder::LogRecorder() : LogRecorder(std::initializer_list<UText<UTF8>>{}) {
  EnableEveryChannel();
}

LogRecorder::LogRecorder(std::initializer_list<UText<UTF8>> channels)
    : state_(std::make_unique<State>(State{ChannelSet(channels), {}})) {
  {
    const std::lock_guard<std::mutex> hold(recorderLock);
    previousActive_ = active;
    // Made active before the functions are installed, so the first line that comes through them
    // finds this recorder.
    active = this;
  }
  previousFunctions_ = FoundationLog::Install({&IsEnabled, &Record});
}

LogRecorder::~LogRecorder() {
  // Done before the lock is taken, as in the constructor, so FoundationLog is not called with the
  // mutex held.
  FoundationLog::Install(previousFunctions_);
  const std::lock_guard<std::mutex> hold(recorderLock);
  active = previousActive_;
}

void LogRecorder::EnableChannels(std::initializer_list<UText<UTF8>> channels) {
  std::set<std::string> names = ChannelSet(channels);
  const std::lock_guard<std::mutex> hold(recorderLock);
  state_->channels = std::move(names);
}

void LogRecorder::EnableEveryChannel() {
  const std::lock_guard<std::mutex> hold(recorderLock);
  state_->channels.reset();
}

std::vector<std::string> LogRecorder::Lines() const {
  const std::lock_guard<std::mutex> hold(recorderLock);
  return state_->lines;
}

std::vector<std::string> LogRecorder::LinesOn(UText<UTF8> channel) const {
  const std::string prefix = channel.StdString() + ": ";
  std::vector<std::string> lines;
  // Lines takes the lock and returns a copy, so this method must not hold the mutex itself; it is
  // not recursive.
  for (const std::string& line : Lines()) {
    if (line.starts_with(prefix)) {
      lines.push_back(line.substr(prefix.size()));
    }
  }
  return lines;
}

void LogRecorder::Clear() {
  const std::lock_guard<std::mutex> hold(recorderLock);
  state_->lines.clear();
}

bool LogRecorder::WaitForLineContaining(const std::string& text) const {
  std::unique_lock<std::mutex> hold(recorderLock);
  // The condition is tested before the first wait, so a line recorded earlier counts too. It runs
  // with the mutex held.
  return recorded.wait_for(hold, std::chrono::seconds(10), [&] {
    for (const std::string& line : state_->lines) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  });
}

bool LogRecorder::IsEnabled(UText<UTF8> channel) {
  const std::lock_guard<std::mutex> hold(recorderLock);
  return active != nullptr &&
         (!active->state_->channels || active->state_->channels->count(channel.StdString()) != 0);
}

void LogRecorder::Record(UText<UTF8> channel, UText<UTF8> line) {
  const std::lock_guard<std::mutex> hold(recorderLock);
  // Asked again here, as the channels or the active recorder may have changed since IsEnabled
  // answered.
  if (active == nullptr ||
      (active->state_->channels && active->state_->channels->count(channel.StdString()) == 0)) {
    return;
  }
  active->state_->lines.push_back(channel.StdString() + ": " + line.StdString());
  recorded.notify_all();
}
