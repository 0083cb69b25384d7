/*
 * Converts the indexed downloads of one action to the line-based request file and back. Writing
 * builds the whole text in one string. Reading sends the data through TransferLines into a
 * DownloadRequestFileMaker, which joins text pieces into lines and hands the full list to
 * ParseLines once the data ends, so a malformed file is noticed only then. No index is written:
 * the position of a group, counted from 1, is its index, and both directions rely on that.
 */
#include "Relay/Downloads/Targets/DownloadRequestFile.h"

#include "Relay/Downloads/Targets/Errors.h"
#include "Shared/Portable/Vantreel/Data/TransferMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/HashAlgorithmNames.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

constexpr std::string_view kSizePrefix = "size:";
constexpr std::string_view kNoSize = "size:null";
constexpr std::string_view kNoHash = "sha1:null";

DownloadRequestFile ParseLines(std::vector<std::string>& lines) {
  // A file that ends with a line break leaves an empty last line, which would otherwise be taken
  // for the URL of one more group.
  while (!lines.empty() && lines.back().empty()) {
    lines.pop_back();
  }
  if (lines.size() < 2) {
    throw InvalidDownloadRequestFile();
  }
  DownloadRequestFile file;
  if (lines[0] == "+" || lines[0] == "-") {
    file.flag = lines[0] == "+";
  } else {
    throw InvalidDownloadRequestFile();
  }
  file.actionID = ParseUInt32(UText<UTF8>(lines[1]));
  std::uint32_t index = 1;
  for (std::size_t at = 2; at < lines.size(); ++index) {
    const std::string& url = lines[at++];
    std::optional<std::uint64_t> size;
    if (at < lines.size() && lines[at].starts_with(kSizePrefix)) {
      const std::string& line = lines[at++];
      if (line != kNoSize) {
        size = ParseUInt64(UText<UTF8>(std::string_view(line).substr(kSizePrefix.size())));
      }
    }
    if (at == lines.size()) {
      throw InvalidDownloadRequestFile();
    }
    const std::string& hashLine = lines[at++];
    const std::size_t colon = hashLine.find(':');
    if (colon == std::string::npos) {
      throw InvalidDownloadRequestFile();
    }
    std::optional<OpenSSLHashValue> hash;
    // The match is on the whole line, so only "sha1:null" means no digest; "sha256:null" goes on
    // to the hexadecimal reader.
    if (hashLine != kNoHash) {
      const std::string_view text(hashLine);
      const std::int32_t nid = DigestNIDFromName(UText<UTF8>(text.substr(0, colon)));
      if (nid == 0) {
        throw InvalidDownloadRequestFile();
      }
      hash = HashValueFromHex(UText<UTF8>(text.substr(colon + 1)), nid);
    }
    file.targets.push_back(
        DownloadRequestTarget::Indexed(file.actionID, index, UText<UTF8>(url), hash, size));
  }
  return file;
}

}  // namespace

CopiedUString<UTF8> WriteDownloadRequestFile(std::uint32_t actionID,
                                             const std::vector<DownloadRequestTarget>& targets) {
  std::string out = "+\r\n";
  out += FormatDecimal(actionID).Text().View();
  out += "\r\n";
  std::uint32_t count = 0;
  for (const DownloadRequestTarget& target : targets) {
    ++count;
    // IsIndexed comes first because it proves that the index and the URL dereferenced here and
    // below exist. Indexes 1 and 3 fail at the second target, where the count is 2.
    if (!target.IsIndexed() || *target.Index() != count) {
      throw InvalidDownloadRequestFile();
    }
    out += target.URL()->Text().View();
    out += "\r\n";
    const std::vector<OpenSSLHashValue>& hashes = target.Hashes();
    if (!hashes.empty() && !hashes.front().IsEmpty() && hashes.front().AlgorithmNID() != 0) {
      out += hashes.front().AlgorithmName().View();
      out += ':';
      out += hashes.front().ToHexStdString();
    } else {
      out += kNoHash;
    }
    out += "\r\n";
  }
  return CopiedUString<UTF8>(UText<UTF8>(out));
}

DownloadRequestFile ReadDownloadRequestFile(DataReader& reader) {
  DownloadRequestFileMaker maker;
  TransferLines(reader, maker);
  if (!maker.Result().has_value()) {
    throw InvalidDownloadRequestFile();
  }
  return *maker.Result();
}

void DownloadRequestFileMaker::Begin(std::uint64_t) {
  // Clearing all three lets a maker be used again, even after a run that raised.
  lines_.clear();
  current_.clear();
  result_.reset();
}

void DownloadRequestFileMaker::Text(UText<UTF8> piece) { current_ += piece.View(); }

void DownloadRequestFileMaker::LineBreak(std::uint64_t, std::uint64_t) {
  lines_.push_back(std::move(current_));
  // A moved-from string has an unspecified value, so it is cleared before the next piece is
  // appended.
  current_.clear();
}

void DownloadRequestFileMaker::End(std::uint64_t) {
  // The last line has no LineBreak call of its own and is added here, empty when the data ended
  // with a break.
  lines_.push_back(std::move(current_));
  current_.clear();
  // The result is assigned only when ParseLines returns, so a failure leaves it empty.
  result_ = ParseLines(lines_);
}
