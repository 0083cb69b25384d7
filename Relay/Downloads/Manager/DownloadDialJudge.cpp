/*
 * Decides how far a URL named by a client may be fetched and tells the operator how to allow a
 * refused one. Reload keeps the whitelist in step with its file and records whether that file is
 * in force; OwnURLUseOf and SayRefused both go by that flag. A change of the whitelist also
 * forgets which hosts were reported, so later refusals are said afresh.
 */
#include "Relay/Downloads/Manager/DownloadDialJudge.h"

#include <string_view>
#include <utility>

#include "Relay/Downloads/Manager/DownloadAvailability.h"
#include "Relay/Downloads/Settings/DownloadSettingsProvider.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/HTTP/MaskedRequestURL.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/Text/CaseMapping.h"

namespace {

void Log(UText<UTF8> channel, const std::string& line) {
  if (IsLogEnabled(channel)) {
    LogLine(channel, UText<UTF8>(line));
  }
}

// The text as a regular expression that matches it alone.
std::string Escaped(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
      escaped += '\\';
    }
    escaped += c;
  }
  return escaped;
}

}  // namespace

std::string WhitelistExpressionFor(UText<UTF8> url) {
  const URLInfo info(url);
  if (!info.HasScheme() || !info.HasAuthority()) {
    return Escaped(MaskedResourceURL(url).Text().View()) + ".*";
  }
  std::string expression = Escaped(info.Scheme().View()) + "://";
  if (info.HasUserInfo()) {
    // Stands in for the user information, so that a password in the URL does not reach the log
    // line.
    expression += "[^/]*@";
  }
  expression += Escaped(info.Host().View());
  if (info.HasPort()) {
    // Searches from the end because user information may hold a colon too: "u:p@h:8080" gives
    // ":8080". HasPort must be checked first, or the colon found could be the password's.
    const std::string_view authority = info.Authority().View();
    expression += Escaped(authority.substr(authority.rfind(':')));
  }
  return expression + "/.*";
}

DownloadDialJudge::DownloadDialJudge(DownloadSettingsProvider& settings,
                                     const CharacterSetNames& characterSets)
    : settings_(settings), whitelist_(characterSets) {
  Reload();
  // A file there at the start may name what was refused before it: the first round queues that
  // again.
  pending_ = inForce_;
}

OwnURLUse DownloadDialJudge::OwnURLUseOf(const DownloadRequestTarget& target,
                                         DownloadState& state) {
  // Comes before the URL is dereferenced below, since a URL request has none of its own.
  if (target.IsURLRequest() || IsListedDownload(target, state)) {
    return OwnURLUse::kAnywhere;
  }
  if (!inForce_) {
    return OwnURLUse::kOffThisMachine;
  }
  return whitelist_.Matches(target.URL()->Text()) ? OwnURLUse::kAnywhere : OwnURLUse::kRefused;
}

bool DownloadDialJudge::Reload() {
  // Takes over a change left by the constructor, which drops the result of its own Reload, and
  // clears it so that it is told once.
  bool changed = std::exchange(pending_, false);
  const FileLocation path = settings_.GetDownloadWhitelistPath();
  FileItem item;
  if (item.Find(path)) {
    // A file that fails to load restricts with what was read of it.
    changed = changed || !inForce_;
    inForce_ = true;
    const Time written = item.LastWriteTime();
    // Tests for a different time, not a later one, so an older file put in its place is loaded
    // too.
    if (written != whitelistTime_) {
      Log(kDebugChannel, "Reloading download whitelist file " + path.Text().StdString());
      whitelist_.Clear();
      try {
        whitelist_.Load(path);
        // Set after Load has returned: when Load raises, the old time stays and the next call sees
        // a difference again.
        whitelistTime_ = written;
        changed = true;
      } catch (...) {
        // Read again every round until it loads: its change is told once it did.
        Log(kCriticalChannel, "Error loading whitelist file (" + path.Text().StdString() +
                                  "): " + DescribeCurrentException().Text().StdString());
      }
    }
  } else if (inForce_) {
    changed = true;
    Log(kDebugChannel, "Download whitelist file no longer exists, clearing cached whitelist");
    whitelist_.Clear();
    // Forgetting the time matters: a file that came back with its former time would otherwise look
    // loaded while the list is empty.
    whitelistTime_ = kNoTime;
    inForce_ = false;
  }
  if (changed) {
    saidHosts_.clear();
    moreSaid_ = false;
  }
  return changed;
}

void DownloadDialJudge::SayRefused(const DownloadRequestTarget& target) noexcept {
  try {
    // Checked before a host is noted, so that a refusal met while the channel is off does not use
    // up the host's one line.
    if (!target.URL().has_value() || !IsLogEnabled(kCriticalChannel)) {
      return;
    }
    const UText<UTF8> url = target.URL()->Text();
    const URLInfo info(url);
    // The key is the host in lower case without its port, so "Example.com:80" and
    // "example.com:8080" share one line. A URL without an authority is its own key, in masked
    // form.
    const std::string host = info.HasAuthority()
                                 ? TextToLowerCase(info.Host()).Text().StdString()
                                 : MaskedResourceURL(url).Text().StdString();
    if (saidHosts_.contains(host)) {
      return;
    }
    // Bounds the set, since clients choose the hosts: the 257th distinct host yields the closing
    // line, and further new ones yield nothing.
    if (saidHosts_.size() >= kMostHostsSaid) {
      if (!std::exchange(moreSaid_, true)) {
        Log(kCriticalChannel,
            "Downloads: URLs of further hosts that clients named were not fetched; each host is "
            "said once, " + std::to_string(kMostHostsSaid) +
                " at most, until the download whitelist changes");
      }
      return;
    }
    // Noted before the line is built, so a failure below is not repeated for the same host.
    saidHosts_.insert(host);
    const std::string path = settings_.GetDownloadWhitelistPath().Text().StdString();
    Log(kCriticalChannel,
        "Downloads: the URL " + MaskedResourceURL(url).Text().StdString() +
            " that a client named was not fetched: " +
            (inForce_ ? "the download whitelist does not name it"
                      : "it leads to this machine, a loopback or a link-local address") +
            "; to have it fetched, write in the download whitelist " + path +
            " a line that matches the whole URL (one regular expression a line), such as " +
            WhitelistExpressionFor(url));
  } catch (...) {
    // Logging itself failed; nothing is left to tell.
  }
}
