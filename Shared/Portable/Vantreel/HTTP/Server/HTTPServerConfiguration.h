#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/OpenSSL/CertificateAndKey.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The settings of the EDR relay (module "EDR"), read with the server's.
struct EDRSettings {
  bool IsEnabled = false;
  CopiedUString<UTF8> ConnectList;
  bool DirectConnect = true;
  bool UseProxySettings = false;
  std::uint32_t MaxConnections = 2048;
  std::uint32_t NumThreads = 4;
  std::uint32_t NumQueueSlots = 128;
  // Seconds.
  std::uint32_t InactivityTimeout = 60;
  // "Usage.db" under the state root.
  FileLocation UsageDBPath;
  // ";"-separated subnets ("10.0.0.0/8") whose clients may tunnel besides loopback and the
  // addresses of current registrations.
  CopiedUString<UTF8> AllowedClientSubnets;
  // Requests with other methods than CONNECT may tunnel.
  bool AllowNonConnect = false;
};

// Every setting of the relay's HTTP server, of the relay log file and of the EDR relay, read once
// when the service starts (registry changes count from the next start) and then handed by
// reference to the server, its connections, senders and plug-ins, which read it; the relay's start
// sets AllowSSLMixedMode and ServerCredentials before the server runs. The values are relay
// settings of the client settings store: "_VYDRelay_HTTPServer_<key>" and "_VYDRelay_EDR_<key>"
// for the application "VYDRelay", each key named as its member. A missing value leaves the default;
// so does a bad one (ConfigurationAccess.h), with a critical line that names it: a text that is no
// decimal numeral, a PortNumber outside 1-65535. Other values are taken as stored (MaxConnections 0
// accepts no connection). A flag is true for any
// stored number but 0. Path settings lie under the state root unless absolute
// (PathSettingLocation). Copies share the in-memory credentials (the EDR relay keeps a copy).
// Two limits of module "HTTPServer" are read elsewhere: the header size limit once by the run
// callback (HTTP/HTTPHeaderSizeLimit.h), the body size limit as each request begins
// (HTTPPlugInInterface::BodyLimit, HTTPServerBodySizeLimit.h).
// Threads: built on the service thread; read from any thread afterwards, changed by nobody.
class HTTPServerConfiguration {
 public:
  // The defaults below, then the reads of module "HTTPServer" and of module "EDR" in member order.
  explicit HTTPServerConfiguration(UText<UTF8> application);

  static constexpr std::uint16_t kDefaultPortNumber = 52311;

  // The port the server listens on: "PortNumber" of module "HTTPServer", a whole number from 1 to
  // 65535, else kDefaultPortNumber (a bad value with its critical line). For everyone who needs
  // the relay's own port (the seeder of a development state root included).
  static std::uint16_t ReadPortNumber(UText<UTF8> application);
  // The text setting of module "HTTPServer" (or "EDR"), kind 2, with its default.
  static CopiedUString<UTF8> ReadString(UText<UTF8> application, UText<UTF8> key,
                                        UText<UTF8> defaultText);
  static CopiedUString<UTF8> ReadEDRString(UText<UTF8> application, UText<UTF8> key,
                                           UText<UTF8> defaultText);
  // The location that the "HTTPServer" text setting names; absent when the text is empty.
  static std::optional<FileLocation> ReadOptionalLocation(UText<UTF8> application, UText<UTF8> key);
  // The server's root: "ServerRootPath" when set and not empty, else the default text when that is
  // not empty, else the web root (WebRootLocation, which raises MissingRegistrySetting without a
  // server storage path). For every component that finds its files under the server root.
  static FileLocation ReadServerRootPath(UText<UTF8> application, UText<UTF8> defaultText);
  // A sixteenth of the machine's physical memory, from kLeastHeadMemory to kMostHeadMemory (the
  // least when the memory cannot be told).
  static std::uint64_t FittedHeadMemoryBudget() noexcept;
  static constexpr std::uint64_t kLeastHeadMemory = 32 << 20;
  static constexpr std::uint64_t kMostHeadMemory = 256 << 20;

  bool IsEnabled = true;
  // From 1 to 65535 as read (ReadPortNumber); a test that sets 0 gets a port the system picks.
  std::uint32_t PortNumber = kDefaultPortNumber;
  // Connections being read plus requests in use.
  std::uint32_t MaxConnections = 2048;
  CopiedUString<UTF8> HostName;
  // ";"-separated addresses to listen on; empty: every address (ParseBindAddressList).
  CopiedUString<UTF8> BindAddressList;
  // The relay log file, "logfile.txt" under the state root, with its size limit in bytes and the
  // number of rotated files.
  FileLocation LogFilePath;
  std::uint32_t LogFileSizeLimit = 52428800;
  std::uint32_t LogFileRotationLimit = 10;
  // Bytes per request or header line.
  std::uint32_t MaxRequestLineLength = 262144;
  // Microseconds; the settings are whole seconds.
  std::int64_t ReadTimeOut = 60'000'000;
  std::int64_t WriteTimeOut = 300'000'000;
  // The root of static files and of the relay's web folders: ReadServerRootPath with no default,
  // so the web root when the setting is absent or empty; empty when that cannot be known (no server
  // storage path), for the run sequence to find out later.
  FileLocation ServerRootPath;
  // Kilobytes per second shared by every answer the server writes itself; 0: no limit.
  std::uint32_t ThrottleKBPS = 0;
  bool UseSSLFlag = false;
  // TLS 1.2 as the lowest version of every TLS context.
  bool RequireTLS12 = false;
  // Plain HTTP and TLS on one port; set by the relay's start.
  bool AllowSSLMixedMode = false;
  // "\certfile.pem" and "\private.key" under the state root.
  FileLocation SSLCertificateFilePath;
  FileLocation SSLPrivateKeyFilePath;
  bool DynamicThrottleEnabled = false;
  std::uint32_t DynamicThrottleMaxKBPS = 0;
  std::uint32_t DynamicThrottleMinKBPS = 0;
  // A fraction; the setting is a whole percentage.
  double DynamicThrottlePercentage = 0.0;
  // Held in memory for TLS when UseSSLFlag is set and the certificate file does not exist; no
  // setting.
  SharedCertificateAndKey ServerCredentials;
  // Where the self-signed "Tarvok Server" key and certificate of a server without one of its own
  // are kept (mode 0600) and read again at the next start (LoadOrCreateServerCertificate); empty:
  // made at every start, in memory only. No setting: the relay's start sets it.
  FileLocation GeneratedCertificateFile;
  // The directory of the daily request log; absent (also for an empty text): no request log.
  std::optional<FileLocation> HttpLogDirectoryPath;
  // Days; 0: never purge.
  std::uint32_t HttpLogExpirationDays = 0;
  bool UseKeepAlive = true;
  // The bytes that unfinished request heads and the bodies' first blocks that the server reads
  // may hold together (HTTPServer.h); no setting: FittedHeadMemoryBudget.
  std::uint64_t HeadMemoryBudget = FittedHeadMemoryBudget();
  // An unmatched request is served from ServerRootPath; no setting.
  bool ServeStaticFiles = true;
  // The folders below ServerRootPath whose files static answers serve ("/"-separated paths relative
  // to the root); no setting. The trees that peers fetch: downloads, site copies, console uploads,
  // the diagnostics page's files, mailbox files and certificates. Nothing else under the root (its
  // databases, partial uploads) is ever served by path.
  std::vector<CopiedUString<UTF8>> PublishedFolders{
      "qzmirror", "qzsites", "Uploads", "Diagnostics", "mailbox/files", "mailbox/certificates"};
  EDRSettings EDR;
};
