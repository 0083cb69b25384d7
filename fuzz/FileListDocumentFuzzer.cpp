// Downloaded file-list documents (site lists from the parent) through the FileListDocumentReader,
// as they stand and inside a "##SC001" container. Whatever the bytes: the same list (or the same
// failure) at any block size and inside a container; a failure leaves the caller's list as it was
// (cleared only by an epoch the time parser refuses); a list read holds only the kinds it keeps,
// sorted by name, each entry findable by its name and directory, its directory normalised, at most
// one digest per algorithm, versions its list covers; the header-set copy matches the list. The
// input is a byte (block size, container, client files only, the caller's version) and the
// document.
#include <cstring>
#include <memory>
#include <string>

#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/FileLists/Errors.h"
#include "Shared/Portable/Vantreel/FileLists/FileListDocumentReader.h"
#include "tests/fakes/FileLists/DescribeFileList.h"
#include "Shared/Portable/Vantreel/Formats/ContainerFileWriter.h"
#include "Shared/Portable/Vantreel/Formats/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/Errors.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Time/Errors.h"
#include "fuzz/FuzzContainer.h"
#include "fuzz/FuzzStreams.h"

namespace {

// A list the caller held before: one FILE entry and a few headers.
constexpr std::string_view kEarlierList =
    "Content-Type: multipart/x-directory2; boundary=L\r\n"
    "version: 4\r\nsource-versions: 1,2\r\nunique-id: 9\r\n\r\n"
    "--L\r\n\r\ntype: FILE\r\nurl: http://site/held.txt\r\nname: held.txt\r\n"
    "modified: Thu, 01 Jan 2015 00:00:00 +0000\r\nmodification-versions: 1\r\n"
    "--L--\r\n";

// The lines the readers log (entries dropped), collected rather than printed.
std::string loggedLines;

bool AnyChannel(UText<UTF8>) { return true; }
void CollectLine(UText<UTF8> channel, UText<UTF8> line) {
  loggedLines += channel.StdString() + ": " + line.StdString() + "\n";
}

// The failures a document may end with: those of the time parser, which may leave the list
// cleared, and the others.
#define TIME_FAILURES InvalidTime, ParsingFailure, StackFull
#define DOCUMENT_FAILURES                                                          \
  NotAFileList, BadHashInfo, InvalidSTDFileTransform, ZlibError, InvalidMIMEData,  \
      InvalidTextEncoding, EncodingUnknownToSimpleIANATranscoder, InvalidHexDigit, \
      CharsetLabelTooLong, IllegalListedFileName, IllegalListedFileNameReserved

template <class... Failures>
bool CurrentExceptionIsOneOf() {
  return (fuzz_detail::CurrentExceptionIs<Failures>() || ...);
}

struct Outcome {
  std::string list;     // Describe of the list after the read
  std::string failure;  // the failure's message; empty when the read completed
  bool timeFailure = false;
  std::size_t entries = 0;
  std::string lines;  // logged while the document was read
};

// What every list read holds.
void CheckList(const STDFileList& list) {
  const FileListEntry* previous = nullptr;
  for (const FileListEntry& entry : list.Entries()) {
    const UText<UTF8> kind = entry.kind;
    const bool isFile = kind == UText<UTF8>(kFileEntryKind);
    const bool isPath = kind == UText<UTF8>(kNonClientFilePathEntryKind);
    FUZZ_CHECK(isFile || (!list.ClientFilesOnly() &&
                          (isPath || kind == UText<UTF8>(kNonClientFileEntryKind))));
    FUZZ_CHECK(!entry.fileName.IsEmpty() && !entry.url.Text().IsEmpty());
    if (previous != nullptr) {
      FUZZ_CHECK(CompareTextIgnoringCase(previous->fileName.Text(), entry.fileName.Text()) <= 0);
    }
    previous = &entry;
    const FileListEntry* found = list.FindEntry(entry.fileName.Text(), entry.directoryPath);
    FUZZ_CHECK(found != nullptr && found->directoryPath.Text() == entry.directoryPath.Text());
    FUZZ_CHECK(CompareTextIgnoringCase(found->fileName.Text(), entry.fileName.Text()) == 0);

    // A directory path is "component/" repeated, no component empty, "." or "..".
    const std::string_view path = entry.directoryPath.Text().View();
    FUZZ_CHECK(path.empty() || isPath);
    FUZZ_CHECK(path.empty() || path.ends_with('/'));
    for (std::size_t at = 0; at < path.size();) {
      const std::size_t slash = path.find('/', at);
      const std::string_view component = path.substr(at, slash - at);
      FUZZ_CHECK(!component.empty() && component != "." && component != "..");
      FUZZ_CHECK(component.find('\\') == std::string_view::npos);
      at = slash + 1;
    }

    for (const auto* digests : {&entry.digests, &entry.agentDigests}) {
      for (std::size_t i = 0; i < digests->size(); ++i) {
        for (std::size_t j = i + 1; j < digests->size(); ++j) {
          FUZZ_CHECK((*digests)[i].AlgorithmNID() != (*digests)[j].AlgorithmNID());
        }
      }
    }
    FUZZ_CHECK(ManyVersionCovers(list.SourceVersions(), entry.modificationVersions));
    FUZZ_CHECK(ManyVersionCovers(entry.modificationVersions, entry.creationVersions));
  }
}

Outcome Read(std::string_view document, std::size_t block, bool clientFilesOnly,
             std::uint32_t callerVersion, FileListHeaderSet* copy = nullptr,
             std::string* before = nullptr) {
  STDFileList list(clientFilesOnly);
  auto reader = std::make_unique<FileListDocumentReader>(list, 0, nullptr);
  WriteInBlocks(*reader, kEarlierList, kEarlierList.size());
  FUZZ_CHECK(list.Entries().size() == 1);
  if (before != nullptr) {
    *before = Describe(list);
  }
  reader = std::make_unique<FileListDocumentReader>(list, callerVersion, copy);
  Outcome outcome;
  loggedLines.clear();
  try {
    WriteInBlocks(*reader, document, block);
  } catch (const DebuggableException& failure) {
    outcome.timeFailure = CurrentExceptionIsOneOf<TIME_FAILURES>();
    if (!outcome.timeFailure && !CurrentExceptionIsOneOf<DOCUMENT_FAILURES>()) {
      FuzzUnexpectedException();
    }
    outcome.failure = failure.Message().StdString();
  } catch (...) {
    FuzzUnexpectedException();
  }
  outcome.lines = loggedLines;
  outcome.list = Describe(list);
  outcome.entries = list.Entries().size();
  if (outcome.failure.empty()) {
    CheckList(list);
    if (copy != nullptr) {
      FUZZ_CHECK(copy->version == list.Version() && copy->uniqueID == list.UniqueID());
      FUZZ_CHECK(copy->sourceVersions == list.SourceVersions());
      FUZZ_CHECK(copy->DifferenceURL(callerVersion).Text() == list.DifferenceURL());
    }
  }
  return outcome;
}

// Whether the reader takes the document itself for a compressed container.
bool LooksCompressed(std::string_view document) {
  return document.size() >= kContainerHeaderBytes &&
         std::memcmp(document.data(), kCompressedContainerTag, kContainerTagBytes) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  [[maybe_unused]] static const FoundationLog::Functions kCollect =
      FoundationLog::Install({AnyChannel, CollectLine});
  FuzzInput input(data, size);
  const std::uint8_t choice = input.TakeByte();
  const std::size_t block = (choice & 15) + 1;
  const bool wrap = choice & 0x10;
  const bool clientFilesOnly = choice & 0x20;
  const std::uint32_t callerVersion = choice >> 6;
  const std::string_view document = input.Rest();

  FileListHeaderSet copy;
  std::string before;
  const Outcome whole =
      Read(document, document.size() + 1, clientFilesOnly, callerVersion, &copy, &before);
  if (!whole.failure.empty()) {
    FUZZ_CHECK(whole.list == before || (whole.timeFailure && whole.entries == 0));
  }
  const Outcome inBlocks = Read(document, block, clientFilesOnly, callerVersion);
  FUZZ_CHECK(inBlocks.failure == whole.failure && inBlocks.list == whole.list);
  FUZZ_CHECK(inBlocks.lines == whole.lines);
  if (wrap && !LooksCompressed(document)) {
    const std::string container = InFuzzContainer(document);
    const Outcome contained = Read(container, block, clientFilesOnly, callerVersion);
    FUZZ_CHECK(contained.failure == whole.failure && contained.list == whole.list);
    FUZZ_CHECK(contained.lines == whole.lines);
  }
  return 0;
}
