/*
 * Prepares the state in a fixed order: the folders must exist before the database is opened, and
 * the tables before interrupted rows are reset; the connection closes when the local state is
 * destroyed.
 */
#include "Relay/Downloads/State/InitializeDownloadStateDatabase.h"

#include "Relay/Downloads/State/DownloadState.h"
#include "Relay/Downloads/State/DownloadStateSchema.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"

void InitializeDownloadStateDatabase(const FileLocation& downloadsFolder,
                                     const FileLocation& databasePath) {
  CreateDirectoryChain(downloadsFolder);
  CreateDirectoryChain(databasePath.Parent());
  DownloadState state(databasePath);
  DownloadStateSchema::Create(state.Connection());
  state.ResetInterruptedDownloads();
}
