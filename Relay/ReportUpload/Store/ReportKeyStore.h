#pragma once
#include "Relay/Interfaces/ReportCertificateSource.h"
#include "Relay/ReportUpload/Store/ReportKeyList.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/OpenSSL/AutoOpenSSLObject.h"
#include "Shared/Portable/Vantreel/Platform/DirectoryChangeWatcher.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"
#include "Shared/Portable/Vantreel/Time/Stopwatch.h"

// The relay's report keys: the decryption keys of the "*.pvk" files of the key directory, read
// again whenever the directory changed, and the masthead's encryption certificate
// (ReportCertificateSource.h), read again at most once a minute while keys are present. The
// post-results configuration owns one.
//
// The key directory is the machine setting "Encryption Keys Directory" of "Dazovevari Ruruvo",
// module "PostResults" (PathSettingLocation), else "Encryption Keys" in the server storage folder;
// it is read, and created (one level), at every reload. A key file holds a PEM private key without
// a pass phrase, then its PEM certificate. Because that key is stored in the clear, a file is read
// only when it is a regular file owned by the relay's account with no group or other permission
// bits (checked on the descriptor that is then read; a file the relay may not open, or anything but
// a regular file, fails that check too); any other file, and any file that does not read, is left
// out with the "critical" line "Could not load encryption key from <path>: <reason>" (the reason
// being ReportKeyFileNotPrivate's text for a file that is not private), and the other files still
// load.
//
// Failures: a key directory that cannot be made, or a missing server storage folder
// (MissingRegistrySetting), raise from LoadDecryptionKeys and from the getters that reload. A
// failing masthead read never raises: it writes "Unable to load encryption certificate from action
// masthead: <reason>" on "critical" and keeps the certificate it had.
// Ownership: owns the keys, the certificate and the watcher; callers get copies; borrows the
// certificate's source, which must outlive it. Threads: any
// thread; every operation takes the key lock, a Mutex.
class ReportKeyStore {
 public:
  // Nothing is loaded yet: no keys, no certificate, no watcher.
  explicit ReportKeyStore(ReportCertificateSource& masthead);
  ReportKeyStore(const ReportKeyStore&) = delete;
  ReportKeyStore& operator=(const ReportKeyStore&) = delete;

  // A copy of the keys, after reloading them when the directory changed since the last look.
  ReportKeyList GetDecryptionKeys();
  // A copy of the certificate to encrypt forwarded batches for, or an empty holder: after the
  // reload above, empty whenever there are no keys; otherwise the masthead is read again first
  // when more than 60 s passed (CurrentClock) since it was last read.
  AutoX509 GetEncryptionCertificate();
  // Arms the watcher on the key directory (so a change made while the files are read is seen at
  // the next look), then reads every key file in the order found.
  void LoadDecryptionKeys();
  // Reads the masthead's certificate and starts the minute again, whatever the outcome.
  void LoadEncryptionCertificate();

  // Where the key files are (the setting above; nothing is created).
  static FileLocation DecryptionKeysDirectory();

 private:
  void ReloadIfChanged();

  Mutex lock_;
  ReportKeyList keys_;
  DirectoryChangeWatcher watcher_;
  AutoX509 certificate_;
  Stopwatch certificateAge_;
  ReportCertificateSource& masthead_;
};
