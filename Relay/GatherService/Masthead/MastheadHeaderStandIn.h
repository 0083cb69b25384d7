#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

// One header of the action-site masthead's signed content, read with the signature ignored
// (ReadUnverifiedMastheadHeader), for the masthead state's questions until the masthead's whole
// reader exists; the relay run sequence binds each as a stand-in. The text read is kept and the
// file read again only when its location, last-write time or size changed. Ownership: keeps the
// last text read. Threads: any thread; one lock guards the kept text, held while the file is read.
class MastheadHeaderStandIn {
 public:
  // Reads the header `name` (lower case) of the file at the location that `locate` answers at
  // every call.
  MastheadHeaderStandIn(std::function<FileLocation()> locate, UText<UTF8> name);

  // The last such header of the signed content, blanks around it removed, "" when the masthead
  // has none or the file does not exist. Raises what `locate` raises (UnknownMastheadLocation),
  // the file's read failures, NotASignedMessage and InvalidMIMEData; the next call then reads the
  // file again.
  CopiedUString<UTF8> Value();

 private:
  std::function<FileLocation()> locate_;
  const CopiedUString<UTF8> name_;
  Mutex lock_;
  // Which file `value_` was read from: none before a read.
  struct FileVersion {
    FileLocation location;
    Time lastWriteTime;
    std::uint64_t size;
    friend bool operator==(const FileVersion&, const FileVersion&) = default;
  };
  std::optional<FileVersion> readVersion_;
  CopiedUString<UTF8> value_;
};

// The process's stand-ins for MastheadState::SiteSerialNumber and the one field of
// MastheadState::CurrentSummary that registration reads, from the file at ActionSiteMastheadPath:
// "x-plomet-site-serial-number" as an unsigned 32-bit decimal (0 when absent or not such a
// number), and "x-vyd-minimum-supported-relay-level" as text ("" when absent). They raise what
// Value raises.
std::uint32_t SiteSerialNumberStandIn();
CopiedUString<UTF8> MinimumSupportedRelayLevelStandIn();
