#pragma once

class FileLocation;

// The relay start-up's preparation of the download state, before any download component runs:
// creates the downloads folder and the database's folder with their missing parents, opens
// "DownloadState.db" (creating it), creates or upgrades its schema (DownloadStateSchema), turns the
// downloads that the previous run left DOWNLOADING or QUEUED back into NEW, and closes it. A file
// of a newer schema is refused with the requirement failure "schemaVersion < SCHEMA_VERSION" and
// left as it is. Raises the file and SQLite errors; the relay's start ends on any of them.
void InitializeDownloadStateDatabase(const FileLocation& downloadsFolder,
                                     const FileLocation& databasePath);
