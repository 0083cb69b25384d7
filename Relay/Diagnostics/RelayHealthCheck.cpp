/*
 * Re-reads what the relay keeps on disk (site folders, mailbox files, certificates, gathered site
 * archives) and tells a repairs object what is damaged or gone. Schedule reads the settings and
 * arranges for Run at start-up, periodically or both; Run then takes its steps in a fixed order,
 * and no findings pass between them. Sites are reported as they are found, while mailbox findings
 * are collected first and handed over in one call. Exceptions carry much of the result, so the try
 * block a call stands in decides whether its failure means damage, a logged failure or the end of
 * the run.
 */
#include "Relay/Diagnostics/RelayHealthCheck.h"

#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <optional>
#include <string_view>

#include "Relay/Diagnostics/ListGatheredSites.h"
#include "Relay/GatherService/GatherState/GatherState.h"
#include "Relay/GatherService/Options/GatherOptionsManager.h"
#include "Relay/Mailbox/MailboxState.h"
#include "Relay/Mailbox/MailboxStorage.h"
#include "Relay/ReportUpload/Errors.h"
#include "Relay/ReportUpload/VolumeWriteRoom.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/FileLists/ReadFileList.h"
#include "Shared/Portable/Vantreel/FileLists/STDFileList.h"
#include "Shared/Portable/Vantreel/Files/FileAttributes.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileLoop.h"
#include "Shared/Portable/Vantreel/Files/FileName.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/TemporaryDirectoryLocation.h"
#include "Shared/Portable/Vantreel/Files/TreeOperations.h"
#include "Shared/Portable/Vantreel/Formats/ExtractArchive.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/CertificateFiles.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashReceiver.h"
#include "Shared/Portable/Vantreel/Scheduler/TaskScheduler.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationNumber.h"
#include "Shared/Portable/Vantreel/Time/Time.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

namespace {

constexpr UText<UTF8> kApplication = "VYDRelay";
constexpr UText<UTF8> kModule = "HealthCheck";
constexpr std::uint32_t kSHA1Bytes = 20;

// Lets the standard searches work on a UText without a copy; the view is good only as long as the
// text behind it.
std::string_view View(UText<UTF8> text) {
  return std::string_view(text.begin(), text.Length());
}

bool Contains(UText<UTF8> text, std::string_view part) {
  return View(text).find(part) != std::string_view::npos;
}

// Joins the pieces into one line with no separator, so callers put the spaces into their literals.
// The pieces are built by the caller even when the channel is off.
void Debug(std::initializer_list<UText<UTF8>> pieces) {
  if (IsLogEnabled(kDebugChannel)) {
    LogMessage line(kDebugChannel);
    for (const UText<UTF8> piece : pieces) {
      line << piece;
    }
  }
}

// The "critical" line of a folder or site whose examination failed, inside the handler.
void LogExaminationFailure(UText<UTF8> what) {
  if (IsLogEnabled(kCriticalChannel)) {
    LogMessage(kCriticalChannel) << "Health check of " << what
                                 << " failed: " << DescribeCurrentException();
  }
}

// Callers ask this before IsDirectory, so that a link to a folder is neither descended into nor
// examined as a file.
bool IsSymbolicLink(const FileItem& item) {
  return (item.Attributes() & FileAttributes::kReparsePoint) != 0;
}

// The SHA-1 that a mailbox file's name gives: the name before its last extension, a valid file
// name of 40 hexadecimal digits; none for any other name.
std::optional<OpenSSLHashValue> SHA1FromName(UText<UTF8> name) {
  try {
    const FileName stem(StripExtension(name));
    OpenSSLHashValue value = HashValueFromHex(stem.Text(), NID_sha1);
    // 40 hexadecimal digits make 20 bytes. A shorter name such as "ab12.txt" gives none, whether
    // its decoding raises or merely comes out short.
    if (value.Length() == kSHA1Bytes) {
      return value;
    }
  } catch (const std::exception&) {
    // Not a name the mailbox writes.
  }
  return std::nullopt;
}

// The relay's repairs: a damaged site to the gather state, damaged mailbox items to the mailbox.
class StoreRepairs : public RelayHealthCheckRepairs {
 public:
  StoreRepairs(GatherState& gatherState, MailboxState& mailboxState)
      : gatherState_(gatherState), mailboxState_(mailboxState) {}
  void CorruptedSiteGather(std::uint32_t siteID, std::uint32_t version,
                           UText<UTF8> message) override {
    gatherState_.CorruptedSiteGather(siteID, version, message, false);
  }
  void RecoverFromCorruption(const std::vector<OpenSSLHashValue>& files,
                             const std::vector<std::uint32_t>& certificates) override {
    mailboxState_.RecoverFromCorruption(files, certificates);
  }

 private:
  GatherState& gatherState_;
  MailboxState& mailboxState_;
};

}  // namespace

// The caller keeps ownership of the repairs here, and storeRepairs_ stays null.
RelayHealthCheck::RelayHealthCheck(
    GatherOptionsManager& options, URLToGatherIDMap& siteMap, GatherState& gatherState,
    const FileLocation& mailboxFolder, RelayHealthCheckRepairs& repairs, VolumeRoom& room,
    std::function<void(const FileLocation& scratch)> onArchiveUnpacked)
    : options_(options),
      siteMap_(siteMap),
      gatherState_(gatherState),
      mailboxFolder_(mailboxFolder),
      repairs_(repairs),
      room_(room),
      onArchiveUnpacked_(std::move(onArchiveUnpacked)) {}

// The repairs object is made and owned here. storeRepairs_ is declared before repairs_ in the
// class and so is initialized first; swapping the two declarations would bind repairs_ through a
// pointer that is not set yet.
RelayHealthCheck::RelayHealthCheck(GatherOptionsManager& options, URLToGatherIDMap& siteMap,
                                   GatherState& gatherState, MailboxState& mailboxState,
                                   VolumeRoom& room)
    : storeRepairs_(std::make_unique<StoreRepairs>(gatherState, mailboxState)),
      options_(options),
      siteMap_(siteMap),
      gatherState_(gatherState),
      mailboxFolder_(mailboxState.MailboxFolder()),
      repairs_(*storeRepairs_),
      room_(room) {}

RelayHealthCheck::~RelayHealthCheck() = default;

// The two switches are independent: with EnableAtStartup 1 and Enable 0 there is one run now and
// no periodic task. The start-up run is synchronous, so start-up waits until it ends.
void RelayHealthCheck::Schedule(TaskScheduler& scheduler) {
  const ConfigurationNumber enable(kClientSettings, kApplication, kModule, "Enable", 0);
  const ConfigurationNumber atStartup(kClientSettings, kApplication, kModule, "EnableAtStartup", 0);
  if (atStartup.Value() != 0) {
    Debug({"Health Check enabled at startup"});
    try {
      Run();
    } catch (const std::exception&) {
      // One damaged store must not keep the relay from starting; the next run tries again.
      if (IsLogEnabled(kCriticalChannel)) {
        LogMessage(kCriticalChannel) << "Health check at startup failed: "
                                     << DescribeCurrentException();
      }
    }
  }
  if (enable.Value() == 0) {
    return;
  }
  const ConfigurationNumber minutes(kClientSettings, kApplication, kModule, "IntervalMinutes", 60);
  if (IsLogEnabled(kDebugChannel)) {
    LogMessage(kDebugChannel) << "Health Check enabled every: " << minutes.Value() << " min";
  }
  // With the default of 60 minutes the interval is 60 x 60 = 3600 seconds, or 3,600,000,000
  // microseconds. From 72 minutes on the product no longer fits 32 bits, which is why the last
  // factor is widened to 64 bits. The task keeps a plain pointer to this object.
  scheduler.AddPeriodicTask(kApplication, kModule, "HealthCheckIntervalMinutes")
      .SetUnit(kMicrosecondsPerSecond)
      .SetDefaultInterval(static_cast<std::uint32_t>(minutes.Value()) * 60 *
                          static_cast<std::uint64_t>(kMicrosecondsPerSecond))
      .SetName("HealthCheck")
      .Commit([this](const Event&) { Run(); });
}

// A step that raises skips the steps after it and the closing line, so on "debug" a start without
// its end marks a run that was cut short.
void RelayHealthCheck::Run() {
  Debug({"Health Check start"});
  CheckMirroredSites();
  CheckMailbox();
  CheckGatherStateDirectories();
  Debug({"Health Check end"});
}

void RelayHealthCheck::CheckMirroredSites() {
  Debug({"Checking mirrored sites"});
  // Made once, outside the try block below, and shared by all the site folders; this is why
  // CheckSiteFolder has to leave it empty each time.
  const TemporaryDirectoryLocation scratch(options_.GetUnpackDirectoryPath());
  const std::uint64_t limitBytes = options_.GetExtractLimitBytes();
  for (FileLoop loop(options_.GetSiteFolder(), "*"); loop.HasMore(); loop.Next()) {
    const FileItem& item = loop.Current();
    // The name parts may stand anywhere in the folder name, not only at its start; ReportSite is
    // the one that needs the numbers in their places.
    if (IsSymbolicLink(item) || !item.IsDirectory() ||
        !(Contains(item.NameText(), "manydirlists_") ||
          Contains(item.NameText(), "enterprisemirror_"))) {
      continue;
    }
    const FileLocation folder = item.Location();
    try {
      // Only this call is guarded: a failure inside one folder is logged and the loop goes on,
      // while a failure to list the sites folder itself leaves the method.
      CheckSiteFolder(folder, scratch.Location(), limitBytes);
    } catch (const std::exception&) {
      LogExaminationFailure(folder.Text());
    }
  }
  Debug({"Checking mirrored sites end"});
}

// Examines the files one after another and stops at the first damaged one, because a report covers
// the whole site and a second one would add nothing. Damage is whatever raises while a file is
// read or unpacked, except a refusal for lack of room.
void RelayHealthCheck::CheckSiteFolder(const FileLocation& folder, const FileLocation& scratch,
                                       std::uint64_t limitBytes) {
  for (FileLoop loop(folder, "__*"); loop.HasMore(); loop.Next()) {
    const FileItem& item = loop.Current();
    if (IsSymbolicLink(item) || item.IsDirectory()) {
      continue;
    }
    const FileLocation file = item.Location();
    const CopiedUString<UTF8> name(item.NameText());
    bool damaged = false;
    try {
      if (Contains(name.Text(), "__mdirlist") || Contains(name.Text(), "__sdirlist")) {
        // The list is thrown away after reading; only whether the reading raises matters.
        STDFileList list(true);
        ReadFileList(file, 0, list);
      } else {
        VolumeWriteRoom writes(room_, scratch);
        ExtractArchive(file, scratch, limitBytes, writes);
      }
    } catch (const VolumeMarginReached&) {
      // No room to look: nothing is known about the file, which is not reported.
      DeleteDirectoryContents(scratch);
      // Goes on to CheckMirroredSites, which logs it and takes the next folder. This handler must
      // stay ahead of the general one below: there a full volume would pass for a damaged archive
      // and cause a needless new gather.
      throw;
    } catch (const std::exception&) {
      Debug({"Corrupted file: ", file.Text()});
      // Only noted here, so that the scratch folder is emptied before the site is reported and the
      // method returns.
      damaged = true;
    }
    // Runs for damaged files and for file lists too; a list unpacks nothing, so the folder is
    // empty then.
    if (onArchiveUnpacked_) {
      onArchiveUnpacked_(scratch);
    }
    // Each archive has the scratch folder to itself.
    DeleteDirectoryContents(scratch);
    if (damaged) {
      ReportSite(folder.NameText().Text(), name.Text());
      return;
    }
  }
}

// Splits the folder name at its first two underscores. In "enterprisemirror_12_345" the first is
// at index 16, which leaves "12_345"; the next is at index 2 of that, giving site "12" and version
// "345". Everything after the second underscore belongs to the version, so
// "enterprisemirror_12_345_6" yields "345_6", which is no number: the conversion raises,
// CheckMirroredSites logs it and the site is not reported.
void RelayHealthCheck::ReportSite(UText<UTF8> folderName, UText<UTF8> fileName) {
  const std::string_view name = View(folderName);
  const std::size_t first = name.find('_');
  if (first == std::string_view::npos) {
    Debug({"Unable to find site id for current directory: ", folderName});
    return;
  }
  std::string_view siteText = name.substr(first + 1);
  std::uint32_t version = 0;
  if (const std::size_t second = siteText.find('_'); second != std::string_view::npos) {
    const std::string_view versionText = siteText.substr(second + 1);
    version = ParseUInt32(UText<UTF8>(versionText.data(), versionText.data() + versionText.size()));
    siteText = siteText.substr(0, second);
  }
  const UText<UTF8> site(siteText.data(), siteText.data() + siteText.size());
  Debug({"Cleanup corrupted site: ", site});
  // The site number is converted only here, after the line above is written, so that line can
  // appear for a name whose conversion then fails and reports nothing.
  repairs_.CorruptedSiteGather(ParseUInt32(site), version, fileName);
}

// Both lists are complete before the recovery is called, so it gets one call for the whole
// mailbox. If listing the certificates raises, the damaged files already found are not handed over
// in this run.
void RelayHealthCheck::CheckMailbox() {
  Debug({"Checking mailbox"});
  const std::vector<OpenSSLHashValue> files = CheckFiles(MailboxStorage::FilesFolder(mailboxFolder_));
  const std::vector<std::uint32_t> certificates =
      CheckCertificates(MailboxStorage::CertificatesFolder(mailboxFolder_));
  if (!files.empty() || !certificates.empty()) {
    repairs_.RecoverFromCorruption(files, certificates);
  }
  Debug({"Checking mailbox end"});
}

// Walks the folder tree depth first; each level returns its own findings and the caller appends
// them. Names of subfolders are not checked, only those of files.
std::vector<OpenSSLHashValue> RelayHealthCheck::CheckFiles(const FileLocation& folder) {
  std::vector<OpenSSLHashValue> damaged;
  for (FileLoop loop(folder, "*"); loop.HasMore(); loop.Next()) {
    const FileItem& item = loop.Current();
    if (IsSymbolicLink(item)) {
      continue;
    }
    const FileLocation file = item.Location();
    if (item.IsDirectory()) {
      for (OpenSSLHashValue& below : CheckFiles(file)) {
        damaged.push_back(below);
      }
      continue;
    }
    // Only the last extension is dropped, so a name with two extensions keeps the first one in its
    // stem and does not count as a hash.
    const std::optional<OpenSSLHashValue> expected = SHA1FromName(item.NameText());
    if (!expected.has_value()) {
      Debug({"Unable to check file: ", file.Text(), ", removing it"});
      try {
        DeleteFileRetried(file);
      } catch (const std::exception&) {
        // A file that cannot be deleted stays where it is and is met again in the next run.
        Debug({"Unable to delete file ", DescribeCurrentException().Text()});
      }
      continue;
    }
    // Stays false when the hashing raises, so an unreadable file takes the same path as a
    // mismatch.
    bool intact = false;
    try {
      intact = ComputeOpenSSLHash(file, EVP_sha1()) == *expected;
    } catch (const std::exception&) {
      // Unreadable content is damage like a mismatch: the recovery fetches the file again.
    }
    if (!intact) {
      Debug({"Corrupted file: ", file.Text()});
      // The hash from the name goes to the recovery, not the computed one: it identifies the
      // content that should be there, while the computed one only describes the damaged bytes.
      damaged.push_back(*expected);
    }
  }
  return damaged;
}

// Looks at the folder's own files only, without descending. The name matters only once the content
// is found unreadable: an unreadable "17.crt" gives 17, an unreadable "ca.crt" is deleted, and a
// readable "ca.crt" is left alone.
std::vector<std::uint32_t> RelayHealthCheck::CheckCertificates(const FileLocation& folder) {
  std::vector<std::uint32_t> damaged;
  for (FileLoop loop(folder, "*"); loop.HasMore(); loop.Next()) {
    const FileItem& item = loop.Current();
    if (IsSymbolicLink(item) || item.IsDirectory()) {
      continue;
    }
    const FileLocation file = item.Location();
    try {
      if (IsReadableCertificateFile(file)) {
        continue;
      }
      Debug({"Corrupted certificate: ", file.Text()});
      // Raises when the name is no number, which leads to the handler below; such a file has then
      // written both the "Corrupted certificate" line and the "Unable to check" line.
      damaged.push_back(ParseUInt32(FileName(StripExtension(item.NameText())).Text()));
    } catch (const std::exception&) {
      Debug({"Unable to check certificate: ", file.Text(), ", removing it"});
      try {
        DeleteFileRetried(file);
      } catch (const std::exception&) {
        Debug({"Unable to delete certificate ", DescribeCurrentException().Text()});
      }
    }
  }
  return damaged;
}

// Tests only that folders and archives exist, without reading their content. The version reported
// is the one listed with the URL, so both checks of a site name the same version.
void RelayHealthCheck::CheckGatherStateDirectories() {
  Debug({"Checking GatherState directories"});
  for (const auto& [url, version] : ListGatheredSites(siteMap_, gatherState_)) {
    try {
      Debug({"Checking site with gather URL ", url.Text()});
      // Inside the try block, so a URL without a site ID costs only this site its check.
      const std::uint32_t siteID = gatherState_.SiteIDForURL(url.Text());
      CheckMissingItems(gatherState_.GetSiteFolder(url.Text()),
                        gatherState_.GetSingleFullSiteArchive(url.Text()), siteID, version);
      // Independent of the check before it: a site that lacks something in both places is reported
      // twice in one run, each time with a different path.
      CheckMissingItems(gatherState_.GetManyDirListsFolder(siteID),
                        gatherState_.GetFullSiteArchive(url.Text()), siteID, version);
    } catch (const std::exception&) {
      LogExaminationFailure(url.Text());
    }
  }
  Debug({"Checking GatherState directories end"});
}

// The file is looked at only when its folder exists, so one call makes at most one report, and the
// message names the outermost thing that is gone.
void RelayHealthCheck::CheckMissingItems(const FileLocation& folder, const FileLocation& file,
                                         std::uint32_t siteID, std::uint32_t version) {
  if (FileAttributes::Read(folder) == FileAttributes::kMissing) {
    Debug({"Folder ", folder.Text(), " does not exist anymore."});
    repairs_.CorruptedSiteGather(siteID, version, folder.Text());
  } else if (FileAttributes::Read(file) == FileAttributes::kMissing) {
    Debug({"File ", file.Text(), " is missing."});
    repairs_.CorruptedSiteGather(siteID, version, file.Text());
  }
}
