#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

// The gather URL of the action-site masthead for MastheadState::GetGatherURL, answered from the
// masthead's header "x-plomet-site-gather-url" read with the signature ignored
// (ReadUnverifiedMastheadHeader), until the masthead's whole reader exists; the relay run sequence
// binds it as the stand-in "GetGatherURL". The text read is kept and the file read again only when
// its location, last-write time or size changed. Ownership: keeps the last text read. Threads: any
// thread; one lock guards the kept text, held while the file is read.
class MastheadGatherURLStandIn {
 public:
  // Reads the file at the location that `locate` answers at every call.
  explicit MastheadGatherURLStandIn(std::function<FileLocation()> locate);

  // The last "x-plomet-site-gather-url" header of the signed content, blanks around it removed,
  // "" when the masthead has none or the file does not exist. Raises what `locate` raises
  // (UnknownMastheadLocation), the file's read failures, NotASignedMessage and InvalidMIMEData;
  // the next call then reads the file again.
  CopiedUString<UTF8> GetGatherURL();

 private:
  std::function<FileLocation()> locate_;
  Mutex lock_;
  // Which file `gatherURL_` was read from: none before a read.
  struct FileVersion {
    FileLocation location;
    Time lastWriteTime;
    std::uint64_t size;
    friend bool operator==(const FileVersion&, const FileVersion&) = default;
  };
  std::optional<FileVersion> readVersion_;
  CopiedUString<UTF8> gatherURL_;
};

// The process's stand-in, reading the file at ActionSiteMastheadPath: what the run sequence binds.
CopiedUString<UTF8> GetGatherURLStandIn();
