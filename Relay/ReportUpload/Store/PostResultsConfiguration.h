#pragma once
#include <cstdint>
#include <memory>
#include <optional>

#include "Relay/ReportUpload/Store/PostResultsFileLocations.h"
#include "Relay/ReportUpload/Store/PostResultsForwardingSettings.h"
#include "Relay/ReportUpload/Store/ReportCollectionDirectory.h"
#include "Relay/ReportUpload/Store/ReportKeyStore.h"
#include "Shared/Portable/Vantreel/Threads/Mutex.h"

class ReportSettings;

// Everything report intake and the forwarders need to know: the directories and report names, the
// limits and time-outs, the parent URL, and the key store (ReportKeyStore.h). Settings are read at
// every call, so a change counts without a restart, except the collection and fast buffer
// directories and the request time-out, fixed at construction.
//   Relay settings (client settings, "VYDRelay", module "PostResults"), numbers taken as unsigned
//   32 bits: ResultTimeLimit (3 s), ResultSizeLimit and QueryResultSizeLimit (1048576 bytes),
//   ParentRelayURL (empty), PostTimeoutSeconds (600 s), RawCarbonCopyPath and
//   QueryRawCarbonCopyPath (none).
//   Machine values of "Software\Tarvok\Dazovevari Ruruvo\PostResults": TimeoutSeconds (300 s,
//   read once), BufferDirectoryMaxCount (10000), BufferDirectoryMaxSize (3145728), CarbonCopyPath and
//   QueryCarbonCopyPath (none).
//   A path setting counts as absent when missing or empty; its text names a location as
//   PathSettingLocation says (a Windows or relative path lies under the state root).
// Directories: the collection directory ("BufferDir") and the fast buffer directory from the
// report settings, which create them; "TemporaryDir", "ForwardingBufferDir", "ForwardedDir" and
// "Debug" inside the collection directory (made by the report forwarding, ReportForwarding.h, not
// here). The names of the collection directory continue after those of the CarbonCopyPath
// directory, and the fast buffer directory's after the QueryCarbonCopyPath directory's, so that a
// carbon copy never replaces an older one. A raw carbon copy directory is made on first use and
// dropped once its setting is seen empty; until then it stays bound to the path it was made for.
// Construction (intake): the two directories, the name scans, the request time-out, the carbon
// copy scans, the decryption keys, then the masthead's certificate; any failure (a missing server
// storage path, a directory that cannot be made, a failing key directory) raises. The display
// form (the diagnostics page) skips the name scans and the loading of keys and certificate: its
// Next...Location operations raise RequirementFailure, and it has no keys.
// Ownership: owns the names and the key store; borrows the masthead's certificate source, which
// must outlive it. Threads: any
// thread; the raw carbon copy directories are made and dropped under one lock of their own.
class PostResultsConfiguration : public PostResultsFileLocations,
                                 public PostResultsForwardingSettings {
 public:
  enum class Use { kIntake, kDisplay };

  PostResultsConfiguration(ReportSettings& options, ReportCertificateSource& masthead,
                           Use use = Use::kIntake);
  PostResultsConfiguration(const PostResultsConfiguration&) = delete;
  PostResultsConfiguration& operator=(const PostResultsConfiguration&) = delete;

  // PostResultsFileLocations.
  FileLocation GetTemporaryDirectory() override;
  FileLocation GetCollectionDirectory() override { return collection_; }
  FileLocation GetFastCollectionDirectory() override { return fastCollection_; }
  FileLocation GetForwardingBufferDirectory() override;
  FileLocation GetDebugDirectory() override;
  FileLocation GetForwardedDirectory() override;
  std::optional<FileLocation> GetCarbonCopyDirectory() override;
  std::optional<FileLocation> GetQueryCarbonCopyDirectory() override;
  std::optional<FileLocation> GetRawCarbonCopyDirectory() override;
  std::optional<FileLocation> GetQueryRawCarbonCopyDirectory() override;
  FileLocation NextCollectionLocation() override;
  FileLocation NextFastCollectionLocation() override;
  FileLocation NextForwardingLocation() override;
  std::optional<FileLocation> NextRawCarbonCopyLocation() override;
  std::optional<FileLocation> NextQueryRawCarbonCopyLocation() override;

  // PostResultsForwardingSettings.
  std::int64_t GetResultTimeLimit() override;
  std::uint64_t GetResultSizeLimit() override;
  std::uint64_t GetQueryResultSizeLimit() override;
  CopiedUString<UTF8> GetParentRelayURL() override;
  std::int64_t GetPostTimeout() override;
  AutoX509 GetEncryptionCertificate() override { return keys_.GetEncryptionCertificate(); }
  // AES-256-CBC.
  const EVP_CIPHER* GetEncryptionCipher() override;
  std::uint32_t GetBufferDirectoryMaxCount() override;
  std::uint32_t GetBufferDirectoryMaxSize() override;

  // The inactivity time-out of a post-results request, microseconds (0: none).
  std::int64_t GetRequestTimeout() const noexcept { return requestTimeout_; }

  // The key store's operations (ReportKeyStore.h).
  ReportKeyList GetDecryptionKeys() { return keys_.GetDecryptionKeys(); }
  void LoadDecryptionKeys() { keys_.LoadDecryptionKeys(); }
  void LoadEncryptionCertificate() { keys_.LoadEncryptionCertificate(); }

 private:
  // The next name of the raw carbon copy directory of the setting, made or dropped as above.
  std::optional<FileLocation> NextRawLocation(const std::optional<FileLocation>& setting,
                                              std::unique_ptr<ReportCollectionDirectory>& names);

  FileLocation collection_;
  FileLocation fastCollection_;
  std::optional<ReportCollectionDirectory> collectionNames_;
  std::optional<ReportCollectionDirectory> fastNames_;
  std::optional<ReportCollectionDirectory> forwardingNames_;
  Mutex rawCarbonCopyLock_;  // guards the two below
  std::unique_ptr<ReportCollectionDirectory> rawCarbonCopyNames_;
  std::unique_ptr<ReportCollectionDirectory> queryRawCarbonCopyNames_;
  std::int64_t requestTimeout_;
  ReportKeyStore keys_;
};
