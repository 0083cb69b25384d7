/*
 * Ties a scratch directory's life to an object: the constructor creates it, the destructor deletes
 * the tree and logs a failure.
 */
#include "Shared/Portable/Vantreel/Files/TemporaryDirectoryLocation.h"

#include <exception>

#include "Shared/Portable/Vantreel/Exceptions/FoundationLog.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/TreeOperations.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"

// If creation raises, no object exists and the destructor does not run, so no deletion is tried.
TemporaryDirectoryLocation::TemporaryDirectoryLocation(const FileLocation& parent)
    : location_(CreateUniqueDirectoryChecked(parent, "temp")) {}

TemporaryDirectoryLocation::~TemporaryDirectoryLocation() {
  try {
    DeleteTreeChecked(location_);
  } catch (const std::exception&) {
    // Building or writing the line can itself raise, and an exception leaving a destructor would
    // end the process.
    try {
      if (FoundationLog::IsEnabled(kDebugChannel)) {
        FoundationLog::Write(
            kDebugChannel,
            ConcatenateText("Unable to delete TemporaryDirectoryLocation ", location_.Text()));
      }
    } catch (const std::exception&) {
      // Not even the line could be written; a destructor never raises.
    }
  }
}
