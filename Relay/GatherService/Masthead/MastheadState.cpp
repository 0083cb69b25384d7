/*
 * Keeps the action-site masthead the process works by and applies what it decides. Load compares
 * the file's last-write time, verifies a changed file into a new record, settles the FIPS mode,
 * then stores the record, updates the digest lists and registers it. The getters answer from that
 * record under recordLock_, while GetSummary loads first and caches a summary per file time.
 * ActionSiteMastheadRequiresFIPS reads the FIPS wish without a signature check, and
 * ApplyFIPSDecision starts the crypto library in a wanted mode or, once it runs, reports a
 * differing wish.
 */
#include "Relay/GatherService/Masthead/MastheadState.h"

#include <atomic>
#include <exception>

#include "Relay/GatherService/Masthead/ActionSiteMastheadPath.h"
#include "Relay/GatherService/Masthead/MastheadRegistry.h"
#include "Relay/GatherService/Masthead/ReadMastheadFile.h"
#include "Relay/GatherService/Masthead/ReadSignedMastheadMessage.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/AuthorizedDigestAlgorithms.h"
#include "Shared/Portable/Vantreel/OpenSSL/Errors.h"
#include "Shared/Portable/Vantreel/OpenSSL/FipsModeSetting.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"

namespace {

// Action-site chains only.
constexpr std::uint32_t kActionSiteKinds = 6;

void LogCritical(UText<UTF8> line) { LogLine(kCriticalChannel, line); }

DigestAlgorithmList DefaultHashAlgorithms() {
  DigestAlgorithmList list;
  AppendDigestAlgorithmName(list, "sha256");
  AppendDigestAlgorithmName(list, "sha1");
  return list;
}

}  // namespace

void MastheadState::Load() {
  const FileLocation path = ActionSiteMastheadPath();
  // Taken before the file is read: if the file is replaced in between, the older time is stored,
  // so the next Load sees a difference and reads again.
  const Time fileTime = ConstructFileItem(path).LastWriteTime();
  const std::lock_guard<std::recursive_mutex> hold(recordLock_);
  if (fileTime == recordFileTime_) {
    return;
  }
  // A fresh record, which replaces the held one only once accepted.
  MastheadRecord record;
  ReadMastheadFile(record, path, kActionSiteKinds, registry_.Revocations());
  const bool wanted = IsFipsModeRequested(ReadFipsModeSetting(record.headers.requireFIPS != 0));
  // Once the library runs, ApplyFIPSDecision changes no mode, so a differing wish costs a log line
  // and a second reading but does not by itself refuse the masthead.
  if (wanted != IsOpenSSLFIPSMode()) {
    registry_.Remove(record_.headers.gatherURL.Text());
    ApplyFIPSDecision(wanted);
    // Verified again under the library's mode as it now stands.
    MastheadRecord again;
    ReadMastheadFile(again, path, kActionSiteKinds, registry_.Revocations());
    record = std::move(again);
  }
  record_ = std::move(record);
  // Works from record_, so it must follow the assignment. It locks recordLock_ again on this
  // thread, which needs the mutex to be recursive.
  SetAllowedHashAlgorithms();
  registry_.Add(record_);
  // Set last: an exception in a step above leaves the old time, so the next Load tries the file
  // again.
  recordFileTime_ = fileTime;
}

CopiedUString<UTF8> MastheadState::GetGatherURL() {
  const std::lock_guard<std::recursive_mutex> hold(recordLock_);
  return CopiedUString<UTF8>(record_.headers.gatherURL.Text());
}

bool MastheadState::UseCurrentClientCertificate() {
  const std::lock_guard<std::recursive_mutex> hold(recordLock_);
  return record_.headers.requireTLS12 != 0;
}

std::uint32_t MastheadState::SerialNumber() {
  const std::lock_guard<std::recursive_mutex> hold(recordLock_);
  return record_.headers.serialNumber;
}

MastheadSummary MastheadState::GetSummary() {
  const std::lock_guard<std::mutex> hold(summaryLock_);
  try {
    Load();
  } catch (const FileItemError&) {
    // No file: the summary of the last masthead read stays.
  }
  Time fileTime;
  MastheadRecord record;
  {
    // Time and record are copied under one lock, so both come from the same reading, and the
    // summary is then built with this lock released.
    const std::lock_guard<std::recursive_mutex> holdRecord(recordLock_);
    fileTime = recordFileTime_;
    record = record_;
  }
  // Both times start as kNeverRead, so before an accepted reading they are equal and the default
  // summary is answered. The new time is stored after the build, so a build that throws is tried
  // again on the next call.
  if (summaryFileTime_ != fileTime) {
    summary_ = MakeMastheadSummary(std::move(record), UText<UTF8>(pmfCharset_));
    summaryFileTime_ = fileTime;
  }
  return summary_;
}

void MastheadState::SetAllowedHashAlgorithms() {
  DigestAlgorithmList download;
  DigestAlgorithmList signature;
  {
    const std::lock_guard<std::recursive_mutex> hold(recordLock_);
    try {
      download = record_.DownloadHashAlgorithms();
      signature = record_.SignatureHashAlgorithms();
    } catch (const std::exception&) {
      LogCritical(ConcatenateText("Failed to acquire masthead: ", DescribeCurrentException()));
      LogCritical("Initializing allowable hash algorithms to default.");
      // Both lists fall back together: when the download list was read and the signature list then
      // fails, the download list is replaced too.
      download = DefaultHashAlgorithms();
      signature = DefaultHashAlgorithms();
    }
  }
  AuthorizedDigestAlgorithms& digests = AuthorizedDigestAlgorithms::Instance();
  // Load gets here for each changed file it accepts; lists that stayed the same are neither set
  // nor logged again.
  if (SameDigestAlgorithmLists(digests.PreferredAlgorithms(), download) &&
      SameDigestAlgorithmLists(digests.AllowedAlgorithms(), signature)) {
    return;
  }
  digests.Set(download, signature);
  LogHashAlgorithms();
}

void MastheadState::LogHashAlgorithms() {
  if (!IsLogEnabled(kCriticalChannel)) {
    return;
  }
  const AuthorizedDigestAlgorithms& digests = AuthorizedDigestAlgorithms::Instance();
  LogCritical(ConcatenateText("Signature Algorithms: ", JoinText(digests.AllowedAlgorithms(), ", ")));
  LogCritical(
      ConcatenateText("Download Algorithms: ", JoinText(digests.PreferredAlgorithms(), ", ")));
}

bool ActionSiteMastheadRequiresFIPS() {
  const FileLocation path = ActionSiteMastheadPath();
  FileItem item;
  if (!item.Find(path)) {
    return false;
  }
  return ReadMastheadFlagUnverified(path);
}

void ApplyFIPSDecision(bool wanted) {
  static std::atomic<bool> restartAnnounced{false};
  if (IsOpenSSLInitialized()) {
    // The exchange runs only when the modes differ, so a matching wish does not use up the one
    // announcement: the first differing call gets false and logs, later ones get true and return.
    if (wanted == IsOpenSSLFIPSMode() || restartAnnounced.exchange(true)) {
      return;
    }
    LogCritical("FIPS mode changed, restart required.");
    return;
  }
  LogCritical(wanted ? UText<UTF8>("FIPS mode enabled by masthead.")
                     : UText<UTF8>("FIPS mode disabled by masthead."));
  try {
    InitializeOpenSSL(wanted);
  } catch (const VYD_FIPS_mode_set_Failed&) {
    LogCritical(ConcatenateText(wanted ? UText<UTF8>("Cryptographic module failed to initialize "
                                                     "required FIPS mode:")
                                       : UText<UTF8>("Cryptographic module failed to initialize:"),
                                DescribeCurrentException()));
    throw;
  }
  LogCritical(IsOpenSSLFIPSMode() ? UText<UTF8>("Entered FIPS Mode") : UText<UTF8>("Left FIPS Mode"));
  LogCritical(JoinText(
      {"Using OpenSSL crypto library ", LoadedCryptoLibraryName(), " - ", OpenSSLVersionText()}, ""));
}
