#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Shared/Portable/Vantreel/Charsets/CharacterSetNames.h"
#include "Shared/Portable/Vantreel/FileLists/FileListCharacterSet.h"
#include "Shared/Portable/Vantreel/FileLists/FileListDocumentReader.h"
#include "Shared/Portable/Vantreel/FileLists/STDFileList.h"
#include "tests/fakes/FileLists/DescribeFileList.h"
#include "Shared/Portable/Vantreel/Time/DateTime.h"
#include "tests/fakes/ScopedOverride.h"

// File-list documents written as text for the tests, and the reading of them at two block sizes.

// "name: value" lines, each ended by CR LF.
using Fields = std::vector<std::pair<std::string, std::string>>;

inline std::string HeaderLines(const Fields& fields) {
  std::string lines;
  for (const auto& [name, value] : fields) {
    lines += name + ": " + value + "\r\n";
  }
  return lines;
}

inline const char kModified[] = "Thu, 01 Jan 2015 00:00:00 +0000";

// The block of a "FILE" entry with a URL, a name and a time, followed by the extra fields.
inline std::string FileEntry(const std::string& name, const Fields& extra = {}) {
  return HeaderLines({{"type", "FILE"},
                      {"url", "http://site/" + name},
                      {"name", name},
                      {"modified", kModified}}) +
         HeaderLines(extra);
}

// A multipart/x-directory2 list with the list headers and the parts, each given whole (part
// headers, a blank line, the body).
inline std::string ListDocumentWithParts(const Fields& headers,
                                         const std::vector<std::string>& parts,
                                         const std::string& boundary = "LIST") {
  std::string document =
      "Content-Type: multipart/x-directory2; boundary=" + boundary + "\r\n" + HeaderLines(headers);
  document += "\r\nThe preamble.\r\n";
  for (const std::string& part : parts) {
    document += "--" + boundary + "\r\n" + part;
  }
  return document + "--" + boundary + "--\r\n";
}

// The same with one entry block per part, each part without part headers.
inline std::string ListDocument(const Fields& headers, const std::vector<std::string>& entries,
                                const std::string& boundary = "LIST") {
  std::vector<std::string> parts;
  for (const std::string& entry : entries) {
    parts.push_back("\r\n" + entry);
  }
  return ListDocumentWithParts(headers, parts, boundary);
}

// The parts in a multipart/mixed entity.
inline std::string MixedDocument(const std::vector<std::string>& parts,
                                 const std::string& boundary = "MIXED") {
  std::string document = "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  for (const std::string& part : parts) {
    document += "--" + boundary + "\r\n" + part + "\r\n";
  }
  return document + "--" + boundary + "--\r\n";
}

// The document read into the list from blocks of "block" bytes.
inline void ReadInBlocks(const std::string& document, std::size_t block, STDFileList& list,
                         std::uint32_t callerVersion = 0, FileListHeaderSet* headers = nullptr) {
  FileListDocumentReader reader(list, callerVersion, headers);
  reader.Begin();
  for (std::size_t at = 0; at < document.size(); at += block) {
    const std::size_t n = std::min(block, document.size() - at);
    reader.Write(document.data() + at, document.data() + at + n);
  }
  reader.End();
}

// The document read whole and one byte per write; both reads must give the same list.
inline STDFileList ReadDocument(const std::string& document, std::uint32_t callerVersion = 0,
                                bool clientFilesOnly = true) {
  STDFileList whole(clientFilesOnly);
  ReadInBlocks(document, document.size() + 1, whole, callerVersion);
  STDFileList bytewise(clientFilesOnly);
  ReadInBlocks(document, 1, bytewise, callerVersion);
  EXPECT_EQ(Describe(bytewise), Describe(whole));
  return whole;
}

// The file names of the list's entries, joined by " ".
inline std::string Names(const STDFileList& list) {
  std::string names;
  for (const FileListEntry& entry : list.Entries()) {
    names += (names.empty() ? "" : " ") + entry.fileName.Text().StdString();
  }
  return names;
}

// Installs the file lists' character set that the run would resolve from `name` while it lives;
// the one before comes back after.
class ContentCharsetScope {
 public:
  explicit ContentCharsetScope(const std::string& name)
      : name_(&InstallFileListCharacterSet, CharacterSetNames::Resolve(name).PmfName()) {}
  ContentCharsetScope(const ContentCharsetScope&) = delete;
  ContentCharsetScope& operator=(const ContentCharsetScope&) = delete;

 private:
  const ScopedOverride<std::string> name_;
};
