/*
 * Sends log lines through two atomic function pointers, where null selects the built-in behaviour
 * of critical lines to stderr and nothing else. Logging threads load the pointers without a lock,
 * while Install swaps them and then advances a counter.
 */
#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"

namespace {

std::atomic<FoundationLog::IsEnabledFunction> installedIsEnabled{nullptr};
std::atomic<FoundationLog::WriteFunction> installedWrite{nullptr};
std::atomic<std::uint64_t> generation{0};

bool IsCritical(UText<UTF8> channel) { return channel == kCriticalChannel; }

bool DefaultIsEnabled(UText<UTF8> channel) { return IsCritical(channel); }

void DefaultWrite(UText<UTF8> channel, UText<UTF8> line) {
  // Tested here as well, because Write can be called without asking IsEnabled first.
  if (!IsCritical(channel)) {
    return;
  }
  std::string text(line.View());
  // Joined to the text so that one fwrite carries the whole line.
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool FoundationLog::IsEnabled(UText<UTF8> channel) {
  // Loaded once, so the null test and the call see the same pointer even if Install runs between
  // them.
  const IsEnabledFunction isEnabled = installedIsEnabled.load(std::memory_order_acquire);
  return isEnabled != nullptr ? isEnabled(channel) : DefaultIsEnabled(channel);
}

void FoundationLog::Write(UText<UTF8> channel, UText<UTF8> line) {
  const WriteFunction write = installedWrite.load(std::memory_order_acquire);
  if (write != nullptr) {
    write(channel, line);
  } else {
    DefaultWrite(channel, line);
  }
}

FoundationLog::Functions FoundationLog::Install(Functions functions) {
  Functions previous;
  previous.isEnabled = installedIsEnabled.exchange(functions.isEnabled, std::memory_order_acq_rel);
  previous.write = installedWrite.exchange(functions.write, std::memory_order_acq_rel);
  // Advanced after both exchanges, so a thread that reads the new number also sees the new
  // functions.
  generation.fetch_add(1, std::memory_order_acq_rel);
  return previous;
}

std::uint64_t FoundationLog::Generation() { return generation.load(std::memory_order_acquire); }
