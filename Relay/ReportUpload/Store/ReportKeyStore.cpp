/*
 * Keeps the decryption keys and the encryption certificate in memory behind one lock and hands out
 * copies. Both getters first ask the watcher whether the key directory changed and reload the keys
 * if so; the certificate is then refreshed by age, and only when there are keys. The getters call
 * the loaders with the lock already held and the loaders take it again, so the lock must be one
 * that its own thread can re-enter.
 */
#include "Relay/ReportUpload/Store/ReportKeyStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Relay/ReportUpload/Store/Errors.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileLoop.h"
#include "Shared/Portable/Vantreel/Files/FileOperations.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/X509Certificates.h"
#include "Shared/Portable/Vantreel/Platform/DataProtection.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationString.h"
#include "Shared/Portable/Vantreel/Settings/StoragePaths.h"
#include "Shared/Portable/Vantreel/Threads/CriticalSectionLock.h"

namespace {

constexpr std::int64_t kCertificateReadInterval = 60'000'000;

// The path open on a key file; anything but a regular file we may read is not a private key file.
void OpenKeyFile(WindowsPlatform::FileReadingPath& path, const FileLocation& file) {
  // Only a permission failure becomes the not-private error; other failures to open pass through
  // with their own reason, which the loader then logs.
  try {
    path.Open(file, false);
  } catch (const FilePermissionError&) {
    throw ReportKeyFileNotPrivate();
  }
}

// The pair of a key file, read from the descriptor whose owner and mode were checked.
CertificateAndKey ReadPrivateKeyFile(const FileLocation& file) {
  WindowsPlatform::FileReadingPath path;
  OpenKeyFile(path, file);
  struct stat status {};
  if (::fstat(path.Descriptor(), &status) != 0) {
    RaiseWindowsError(static_cast<std::uint32_t>(errno));
  }
  // Mode 0600 passes; 0640 fails, because the group read bit 0040 survives the mask. The owner is
  // compared with the effective user, the account whose rights decide what the process may open.
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
      (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    throw ReportKeyFileNotPrivate();
  }
  FileReader reader(path, 0);
  WipedByteVector bytes(reader.RecordedSize());
  reader.ReadExactly(bytes.data(), bytes.data() + bytes.size());
  return ReadCertificateAndKeyPEM(UText<UTF8>(bytes.data(), bytes.data() + bytes.size()));
}

}  // namespace

ReportKeyStore::ReportKeyStore(ReportCertificateSource& masthead) : masthead_(masthead) {}

FileLocation ReportKeyStore::DecryptionKeysDirectory() {
  const ConfigurationString setting(kMachineSettings, "Dazovevari Ruruvo", "PostResults",
                                    "Encryption Keys Directory", "");
  // The storage path is asked for only when the setting is empty, so a relay with its own key
  // directory needs no storage path for its keys.
  if (!setting.Value().IsEmpty()) {
    return PathSettingLocation(setting.Value());
  }
  return FileLocation(GetServerStoragePath(), "Encryption Keys");
}

ReportKeyList ReportKeyStore::GetDecryptionKeys() {
  const CriticalSectionLock hold(lock_);
  ReloadIfChanged();
  // The copy is made before the lock is released, so a reload on another thread cannot change the
  // list halfway through it.
  return keys_;
}

AutoX509 ReportKeyStore::GetEncryptionCertificate() {
  const CriticalSectionLock hold(lock_);
  ReloadIfChanged();
  // Without a decryption key the certificate is withheld even if one is loaded, and the masthead
  // is not read again.
  if (keys_.IsEmpty()) {
    return AutoX509();
  }
  // The interval is in microseconds, so 60'000'000 is one minute; at exactly that age the held
  // certificate still serves.
  if (certificateAge_.Elapsed() > kCertificateReadInterval) {
    LoadEncryptionCertificate();
  }
  return DuplicateX509(certificate_.Get());
}

void ReportKeyStore::ReloadIfChanged() {
  if (watcher_.HasChanged()) {
    LoadDecryptionKeys();
  }
}

void ReportKeyStore::LoadDecryptionKeys() {
  const CriticalSectionLock hold(lock_);
  const FileLocation directory = DecryptionKeysDirectory();
  CreateDirectoryChecked(directory);
  watcher_.Arm(directory);
  // The old keys go only once the directory exists and the watcher is armed; if either step
  // raises, the store keeps the keys it had.
  keys_.Clear();
  for (FileLoop loop(directory, "*.pvk"); loop.HasMore(); loop.Next()) {
    const FileLocation file = loop.Current().Location();
    // The try block sits inside the loop, so one bad file costs only its own key.
    try {
      keys_.Add(ReadPrivateKeyFile(file));
    } catch (const std::exception&) {
      if (IsLogEnabled(kCriticalChannel)) {
        LogMessage(kCriticalChannel) << "Could not load encryption key from " << file.Text() << ": "
                                     << DescribeCurrentException().Text();
      }
    }
  }
}

void ReportKeyStore::LoadEncryptionCertificate() {
  const CriticalSectionLock hold(lock_);
  try {
    // The assignment happens only after the read has returned, so a read that raises leaves the
    // former certificate in place.
    certificate_ = masthead_.ReadReportCertificate();
  } catch (const std::exception&) {
    if (IsLogEnabled(kCriticalChannel)) {
      LogMessage(kCriticalChannel) << "Unable to load encryption certificate from action masthead: "
                                   << DescribeCurrentException().Text();
    }
  }
  // Reached after a failed read too, so a failing masthead is tried, and logged, about once a
  // minute rather than at every request for the certificate.
  certificateAge_.Reset();
  certificateAge_.Start();
}
