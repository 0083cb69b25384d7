#pragma once
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "Relay/ReportUpload/Store/PostResultsFileLocations.h"
#include "Relay/ReportUpload/Store/ReportCollectionDirectory.h"
#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"

// What the tests of report intake share: report directories over a scratch folder, archive
// sections, and readers that trickle or fail.

// The report directories under `root`, made here: "BufferDir" with "TemporaryDir",
// "ForwardingBufferDir", "ForwardedDir" and "Debug" inside, and an optional carbon copy directory.
class TestFileLocations : public PostResultsFileLocations {
 public:
  explicit TestFileLocations(const std::string& root)
      : buffer_(root + "/BufferDir"),
        collection_(MakeDirectory(buffer_)),
        forwarding_(MakeDirectory(buffer_ + "/ForwardingBufferDir")) {
    MakeDirectory(buffer_ + "/TemporaryDir");
    MakeDirectory(buffer_ + "/ForwardedDir");
  }

  void SetCarbonCopyDirectory(const std::string& directory) {
    carbonCopy_ = FileLocation(directory);
    collection_.ScanExisting(*carbonCopy_);
  }

  FileLocation GetTemporaryDirectory() override { return FileLocation(buffer_ + "/TemporaryDir"); }
  FileLocation GetCollectionDirectory() override { return FileLocation(buffer_); }
  FileLocation GetFastCollectionDirectory() override { return FileLocation(buffer_ + "/Fast"); }
  FileLocation GetForwardingBufferDirectory() override {
    return FileLocation(buffer_ + "/ForwardingBufferDir");
  }
  FileLocation GetDebugDirectory() override { return FileLocation(buffer_ + "/Debug"); }
  FileLocation GetForwardedDirectory() override {
    return FileLocation(buffer_ + "/ForwardedDir");
  }
  std::optional<FileLocation> GetCarbonCopyDirectory() override { return carbonCopy_; }
  std::optional<FileLocation> GetQueryCarbonCopyDirectory() override { return std::nullopt; }
  std::optional<FileLocation> GetRawCarbonCopyDirectory() override { return std::nullopt; }
  std::optional<FileLocation> GetQueryRawCarbonCopyDirectory() override { return std::nullopt; }
  FileLocation NextCollectionLocation() override { return collection_.NextLocation(); }
  FileLocation NextFastCollectionLocation() override { return FileLocation(); }
  FileLocation NextForwardingLocation() override { return forwarding_.NextLocation(); }
  std::optional<FileLocation> NextRawCarbonCopyLocation() override { return std::nullopt; }
  std::optional<FileLocation> NextQueryRawCarbonCopyLocation() override { return std::nullopt; }

  const std::string& BufferPath() const { return buffer_; }

 private:
  static FileLocation MakeDirectory(const std::string& path) {
    std::filesystem::create_directories(path);
    return FileLocation(path);
  }

  std::string buffer_;
  ReportCollectionDirectory collection_;
  ReportCollectionDirectory forwarding_;
  std::optional<FileLocation> carbonCopy_;
};

// The regular files of a directory (not below it), name to content, in name order.
inline std::map<std::string, std::string> FilesIn(const std::string& directory) {
  std::map<std::string, std::string> files;
  if (!std::filesystem::is_directory(directory)) {
    return files;
  }
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.is_regular_file()) {
      std::string content;
      const std::string path = entry.path().string();
      std::FILE* file = std::fopen(path.c_str(), "rb");
      if (file != nullptr) {
        char buffer[4096];
        std::size_t count = 0;
        while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
          content.append(buffer, count);
        }
        std::fclose(file);
      }
      files[entry.path().filename().string()] = content;
    }
  }
  return files;
}

// The contents of a directory's files in name order (the order of arrival of reports).
inline std::vector<std::string> ContentsIn(const std::string& directory) {
  std::vector<std::string> contents;
  for (const auto& [name, content] : FilesIn(directory)) {
    contents.push_back(content);
  }
  return contents;
}

// One archive section: "PRFILE:", the declared length big-endian, the content.
inline std::string Section(const std::string& content, std::uint64_t declared) {
  std::string section = "PRFILE:";
  for (int shift = 56; shift >= 0; shift -= 8) {
    section.push_back(static_cast<char>((declared >> shift) & 0xFF));
  }
  return section + content;
}
inline std::string Section(const std::string& content) { return Section(content, content.size()); }

// A reader over bytes that gives at most one byte per ReadSome (and reads exactly through it).
class OneByteReader : public ConstDataReader {
 public:
  explicit OneByteReader(const std::string& bytes) : ConstDataReader(bytes) {}
  DataReader& ReadExactly(char* begin, char* end) override {
    return DataReader::ReadExactly(begin, end);
  }
  void ReadSome(MutableByteRange& range) override {
    MutableByteRange one(range.position, range.position + std::min<std::size_t>(range.Length(), 1));
    ConstDataReader::ReadSome(one);
    range.position = one.position;
  }
};

// A reader that gives its bytes and then, instead of ending, fails as a broken connection would.
// The bytes a reader below reads, held by the reader itself so that a temporary text outlives
// nothing it lends.
struct ReaderBytes {
  std::string bytes;
};

class FailingAfterReader : private ReaderBytes, public ConstDataReader {
 public:
  explicit FailingAfterReader(std::string text)
      : ReaderBytes{std::move(text)}, ConstDataReader(ReaderBytes::bytes) {}
  bool AtEnd() override { return false; }
  void ReadSome(MutableByteRange& range) override {
    if (ConstDataReader::AtEnd()) {
      throw NoMoreData();
    }
    ConstDataReader::ReadSome(range);
  }
};
