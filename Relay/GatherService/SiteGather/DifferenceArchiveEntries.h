#pragma once
#include <cstdint>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Formats/ExtractArchive.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class Interruptor;

// The storing of an all-differences archive's entries beside the version they lead to. Such an
// archive comes from the parent and carries difference files only; any other name it holds
// ("__sdirlist", "__mdirlist_...", "__fullsite") would replace a verified list or plant an
// unsigned one, so only difference names are ever stored.
// Threads: the gather thread; nothing is shared.

// The names that an all-differences archive carries.
enum class DifferenceEntryNames {
  // "__diffsite" followed by one or more decimal digits.
  kIntegral,
  // "__diffsite_" followed by 40 hexadecimal digits, "_to_" and 40 hexadecimal digits.
  kManyVersion,
};

bool IsDifferenceEntryName(UText<UTF8> name, DifferenceEntryNames names) noexcept;

// ExtractArchiveEntries of the archive file under the checks and the room, polling the interruptor
// before each read of the archive, so that a stop (StopRequest) ends the extraction of a large
// archive at once.
void ExtractArchiveWatchingStop(const FileLocation& archive, const FileLocation& targetDirectory,
                                const ArchiveExtractionChecks& checks, WriteRoom& room,
                                Interruptor& interruptor);

// Extracts the archive under `limit` (ExtractArchiveWatchingStop; UntrustedByteLimitExceeded
// beyond it) into a new scratch folder of `unpackParent`, which is removed by any way out, making
// only the plain files at its top whose names pass the rule: every other entry is read past and
// never becomes a file. The archive must end its file (BytesAfterArchiveEnd) and hold at most
// `maxEntries` entries (TooManyArchiveEntries; ArchiveEntrySelector::kAnyNumber bounds nothing).
// Then it compresses (CompressFile) each file made into `folder` under its name, in enumeration
// order. An existing file of that name is replaced when `replace` is set and left as it is
// otherwise. An entry read past is logged on debug as "Skipping all-differences entry: {name}".
// The interruptor is polled during the extraction and before each file (StopRequest); the room is
// asked before each block extracted and each block compressed. Failures of the extraction, the
// listing and the compression (the room's refusal among them) raise; files stored before a failure
// stay.
void StoreDifferenceEntries(const FileLocation& archive, const FileLocation& unpackParent,
                            const FileLocation& folder, std::uint64_t limit,
                            DifferenceEntryNames names, std::uint64_t maxEntries, bool replace,
                            Interruptor& interruptor, WriteRoom& room);
