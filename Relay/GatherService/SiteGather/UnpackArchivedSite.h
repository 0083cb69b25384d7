#pragma once
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"

class GatherOptionsManager;
class GatherState;
class SiteMastheadLookup;
class URLToGatherIDMap;
class VolumeRoom;

// Installs a site version delivered as an archive file (already open; the caller checked what it
// is) as the site's integral-version mirror folder, and reports it to the gather state as a
// finished gather would be. In order:
// 1. Extracts the archive into a fresh directory in the unpack directory, at most
//    GetExtractLimitBytes (UntrustedByteLimitExceeded), and reads its "Manifest"
//    (ManifestReceiver). The directory goes on every way out.
// 2. Verifies it: the signed list ("__sdirlistc", else "__sdirlist") read with
//    ReadSignedSiteFileList for the manifest's URL (a site without masthead, an unsigned list or
//    one signed for another site raises), of the manifest's version; then only the listed files
//    are copied into a new work folder of the gather's work area (VersionWorkFolder, never served),
//    each checked against its listed size and hash as it is written (CopyListedFiles); the first
//    entry refused raises ArchivedSiteNotVerified ("... a listed file {why}: {name}"). The
//    verified list with the other form made from it, and "Manifest" and "__fullsite" when present,
//    join them; every other entry is left out ("Archive entry not listed, left out: {name}" on
//    debug, once the archive is installed).
// 3. Decides: a site not gathered, or an archive newer than the committed version, is unpacked; the
//    committed version again only when the site's last gather failed (code 18); otherwise the
//    debug line "Archive for site: {url} version: {v} not processed." and nothing changes.
// 4. Only then the site ID (GetOrCreateSiteID; UnableToGenerateSiteID), the folder
//    "enterprisemirror_{id}_{version}" under a mirror directory lock and LoadArchive; a folder held
//    elsewhere or a busy site raises GatherFilesInUse with nothing changed (keep the archive for a
//    later pass).
// 5. The work folder becomes the version folder in one step (VersionWorkFolder::Publish: renamed,
//    or exchanged with a folder already there), then SuccessfulSiteGather(id, "Successfully
//    unpacked archived site.", version, many-version, absent expected version, folder), then the
//    pruning of old versions (logged, never raised). A failure of step 5 before the commit leaves
//    the version folder as it was, is reported with FailedSiteGather and raised again.
// The work folder goes on every way out.
// Every block written in steps 1 and 2 (the unpacked files, the copies, the lists made) is asked
// of the volume's room shared with the gathers and downloads first (VolumeWriteRoom): a block that
// would leave less than report intake's free-space margin raises VolumeMarginReached before it is
// written, and nothing of the archive is kept.
// Threads: the gather inbox's thread; the gather state and the mirror lock guard what is shared.
void UnpackArchivedSite(WindowsPlatform::FileReadingPath& archive, GatherOptionsManager& options,
                        GatherState& state, URLToGatherIDMap& map, SiteMastheadLookup& lookup,
                        VolumeRoom& room);
