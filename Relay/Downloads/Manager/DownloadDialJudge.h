#pragma once
#include <cstddef>
#include <set>
#include <string>

#include "Relay/Downloads/Manager/DownloadWhitelist.h"
#include "Relay/Downloads/Manager/Downloader.h"
#include "Relay/Downloads/Targets/DownloadRequestTarget.h"
#include "Shared/Portable/Vantreel/Time/Time.h"

class DownloadSettingsProvider;
class DownloadState;

// The one judge of the URLs that clients name, whatever the kind of their download: how a
// transfer may use a download's own URL (OwnURLUse), from the download whitelist
// ("DownloadWhitelist.txt", DownloadWhitelist.h) that it keeps. An indexed download's URL that the
// action's download list held here gives (IsListedDownload: the parent's signed list) is fetched
// wherever it leads. Any other own URL is one that a client chose, a dynamic download's or an
// indexed one's alike (a child's DownloadRequest names both, URL included): while the whitelist
// file exists, it is fetched where the whitelist names it and not at all else (kRefused: the
// parent's mirror only); without the file, never from this machine, a loopback or a link-local
// address (kOffThisMachine, judged as the transfer dials). A URL request has no own URL.
// Reload, once a round (and at construction): the file read again when its last write time
// changed, the list cleared once it is gone ("Reloading download whitelist file {path}" and
// "Download whitelist file no longer exists, clearing cached whitelist" on "debug"; a file that
// fails to load, "Error loading whitelist file ({path}): {message}" on "critical", restricts with
// what was read of it and is read again the next round). It answers whether what the judge allows
// changed (a file loaded anew, one that appeared or went), so that the manager queues again what
// it refused (DownloadWhitelistFailure) at once; a file that fails to load tells its change once it
// loads.
// SayRefused: a download the judge refused is said on "critical", once per host until the
// whitelist changes (at most kMostHostsSaid hosts, then one line that more were refused):
// "Downloads: the URL {url} that a client named was not fetched: {why}; to have it fetched, write
// in the download whitelist {path} a line that matches the whole URL (one regular expression a
// line), such as {expression}", the URL without its query and password (MaskedResourceURL), {why}
// "the download whitelist does not name it" while the file exists, else "it leads to this
// machine, a loopback or a link-local address", {expression} one for the URL's scheme and
// authority ("http://127\.0\.6\.1:8080/.*").
// Ownership: borrows the settings, which outlive it. Threads: the manager's round thread.
class DownloadDialJudge {
 public:
  static constexpr std::size_t kMostHostsSaid = 256;

  // Loads the whitelist (Reload).
  DownloadDialJudge(DownloadSettingsProvider& settings, const CharacterSetNames& characterSets);

  // How the target's own URL may be fetched; `state` tells the action's lists held here.
  OwnURLUse OwnURLUseOf(const DownloadRequestTarget& target, DownloadState& state);
  // Reads the file again when it changed; whether what the judge allows changed since the last
  // call (a file loaded anew, one gone).
  bool Reload();
  // Says that the target's own URL was refused, as the class says. Never raises.
  void SayRefused(const DownloadRequestTarget& target) noexcept;

 private:
  static constexpr Time kNoTime = INT64_MIN;

  DownloadSettingsProvider& settings_;
  DownloadWhitelist whitelist_;
  // The file's last write time at its last load (kNoTime: not loaded).
  Time whitelistTime_ = kNoTime;
  // Whether the file existed at the last reload; a change not yet answered by Reload.
  bool inForce_ = false;
  bool pending_ = false;
  // The hosts said since the whitelist last changed, and whether more were left unsaid.
  std::set<std::string> saidHosts_;
  bool moreSaid_ = false;
};

// The line's example: a regular expression that the whole URL matches, built from its scheme and
// authority, whatever follows them ("http://[^/]*@h/.*" for one with user information; the
// escaped URL followed by ".*" for one without an authority).
std::string WhitelistExpressionFor(UText<UTF8> url);
