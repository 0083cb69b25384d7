/*
 * Joins the client's storage folder with a fixed file name and turns one kind of failure, a
 * missing setting, into the masthead's own exception.
 */
#include "Relay/GatherService/Masthead/ActionSiteMastheadPath.h"

#include "Relay/GatherService/Masthead/Errors.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Settings/Errors.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"

FileLocation ActionSiteMastheadPath() {
  FileLocation folder;
  try {
    folder = GetClientStorageLocation();
  } catch (const MissingRegistrySetting&) {
    // Logged here because the exception raised next carries no text.
    LogLine(kCriticalChannel, "Client StoragePath Registry entry missing.");
    throw UnknownMastheadLocation();
  }
  return folder.Child(FileName("ActionSite.apmm"));
}
