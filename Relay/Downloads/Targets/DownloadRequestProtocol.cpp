/*
 * Writes and reads the versioned line lists that carry download targets and responses. Two
 * templates hold the shared framing, one feeding a LineFlattener and the other a
 * VersionedObjectListReceiver, and the public functions supply the formatter or parser of a single
 * item. Items are gathered in a local vector, so a line that fails discards those read before it.
 */
#include "Relay/Downloads/Targets/DownloadRequestProtocol.h"

#include <optional>

#include "Relay/Downloads/Targets/Errors.h"
#include "Relay/Downloads/Targets/VersionedObjectListReceiver.h"
#include "Shared/Portable/Vantreel/Data/LineFlattener.h"
#include "Shared/Portable/Vantreel/Data/TransferMessage.h"

namespace {

constexpr UText<UTF8> kVersion("0");
constexpr UText<UTF8> kLineBreak("\n");

// The version line, then one line per item through a flattener with LF.
template <class Item, class Format>
void WriteVersionedList(const std::vector<Item>& items, DataReceiver& receiver, Format format) {
  LineFlattener lines(receiver, kLineBreak);
  lines.Begin(0);
  lines.Text(kVersion);
  lines.LineBreak(0, 0);
  for (const Item& item : items) {
    lines.Text(format(item).Text());
    lines.LineBreak(0, 0);
  }
  lines.End(0);
}

template <class Item, class Parse>
std::vector<Item> ReadVersionedList(DataReader& reader, Parse parse) {
  std::vector<Item> items;
  // The lambda refers to the local list and parser, so the receiver must not outlive this call.
  VersionedObjectListReceiver receiver(
      [&items, &parse](UText<UTF8> line) { items.push_back(parse(line)); });
  TransferLines(reader, receiver);
  return items;
}

}  // namespace

void WriteDownloadRequestTargets(const std::vector<DownloadRequestTarget>& targets,
                                 DataReceiver& receiver) {
  WriteVersionedList(targets, receiver, FormatDownloadRequestTarget);
}

std::vector<DownloadRequestTarget> ReadDownloadRequestTargets(DataReader& reader) {
  return ReadVersionedList<DownloadRequestTarget>(reader, ParseDownloadRequestTarget);
}

std::vector<DownloadRequestTarget> ReadDownloadRequestTargets(
    DataReader& reader, std::size_t mostTargets,
    const std::function<void(const DownloadRequestTarget&)>& each) {
  std::size_t read = 0;
  return ReadVersionedList<DownloadRequestTarget>(reader, [&](UText<UTF8> line) {
    // The limit is tested before counting: with a limit of 2, the first two targets are read and
    // the third raises.
    if (read == mostTargets) {
      throw TooManyDownloadRequestTargets(mostTargets);
    }
    // Counted before parsing, so that a failure carries the ordinal of its own line, the first
    // target being 1.
    ++read;
    std::optional<DownloadRequestTarget> target;
    try {
      target = ParseDownloadRequestTarget(line);
    } catch (const NotADownloadRequestTarget& failure) {
      throw NotADownloadRequestTarget(failure.Reason(), read);
    }
    // The callback sees the target before it joins the list. It must not keep the reference,
    // because the target is moved from straight afterwards.
    each(*target);
    return std::move(*target);
  });
}

void WriteDownloadResponses(const std::vector<DownloadResponse>& responses,
                            DataReceiver& receiver) {
  WriteVersionedList(responses, receiver, FormatDownloadResponse);
}

std::vector<DownloadResponse> ReadDownloadResponses(DataReader& reader) {
  return ReadVersionedList<DownloadResponse>(reader, ParseDownloadResponse);
}
