#pragma once
#include <cstdint>
#include <memory>
#include <optional>

#include "Relay/Downloads/HashIndex/HashIndex.h"
#include "Relay/Downloads/Targets/DownloadRequestTarget.h"
#include "Relay/Downloads/Manager/DownloadReceivers.h"
#include "Relay/Downloads/Manager/Downloader.h"
#include "Relay/Volume/VolumeRoom.h"
#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/HTTP/ParentFailureTally.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class DownloadSettingsProvider;
class DownloadState;
class Event;
class HashIndexOptions;
class HTTPRequester;
class DownloadJobProgress;
class DownloadJobStop;
class Interruptor;
class IPAddress;

// The relay's downloader. A download is first looked for in the hash index (its first digest,
// else its URL when it carries a digest, which the manager's verification then checks) and copied
// into the progress file when that file does not exist yet: reported succeeded before Download
// returns. Otherwise a transfer thread of the manager's group tries the candidates of
// DownloadSourceURLs in order (the parent's download mirror, then the download's own URL), each
// attempt asking for the bytes from the progress file's size on, until one succeeds
// (DownloadSucceeded with the digest of a body written from byte 0), all fail (DownloadFailed,
// kind Generic, with the last attempt's message, or "Unknown failure" when there was no candidate;
// kind DownloadWhitelistFailure when the own URL was refused, OwnURLUse::kRefused, or led only to
// addresses of this machine, loopback or link-local ones, OwnURLUse::kOffThisMachine, which the
// manager's judge says, DownloadDialJudge.h), or the interruptor stops it
// (DownloadSuspended, whatever attempt was running, and however it ended: a stop the client saw
// inside its callbacks ends the attempt as a transfer error).
// Every attempt allows only "http" and "https", for the request and its redirects. Over HTTPS a
// server that is not the parent's is verified against the system's CA bundle together with the
// deployment's client CA; the parent keeps the requester's own anchor. The inactivity
// time-out is "VYDGather" "Download" "TimeoutSeconds" (client settings, default 30), read for every
// attempt. A resumed attempt refused with 416 or a bad "content-range" deletes the progress file,
// so a file that a crash left complete is fetched again from byte 0 by the next attempt.
// No attempt writes past its download's size, or past the greater of the cache's size limit
// ("CacheLimitMB", read for every attempt) and 16 MiB when the size is unknown (that size, or for a
// URL request that bound, is also the attempt's answer limit, so the client refuses the block past
// it as the handler would: DownloadBodyTooLong either way; at the default least rate), nor on into
// report intake's free-space margin, counting the room promised to the others running at once,
// gathers included (RelayDownloadHttpHandler.h); one that would fails, and its progress file is
// removed, so that the next attempt starts over. A progress file already longer than its
// download's known size is removed before the attempt.
// Failures said: a transfer's request to the parent says no line of its own; the parent requester
// counts its failure in the transfer's tally (ParentFailureTally.h), which counts in the round only
// when the download fails in the end (a download that the parent's mirror did not hold yet and its
// own URL then gave says nothing), and SayRoundFailures says the round's in one line for each
// parent setting and kind of failure ("Downloads: {count} requests to the parent relay failed this
// round: ..."), once an outage: again only after a request of the transfers to that parent
// succeeded. A download's own server, when it is not the parent's, is said by no line.
// Ownership: borrows the settings, the manager, the stop event, the requester and the volume's
// room, which outlive it; owns the hash index. Threads: Download and the hash index on the
// manager's round thread; the transfers on their own threads, each with its own download state
// connection.
class RelayDownloader : public Downloader {
 public:
  RelayDownloader(DownloadSettingsProvider& settings, DownloadResultReceiver& manager,
                  HashIndexOptions& hashIndexOptions, const Event& stop, HTTPRequester& requester,
                  VolumeRoom& room);

  void Download(const DownloadRequestTarget& target, const FileLocation& file, ThreadGroup& threads,
                const std::shared_ptr<DownloadJobStop>& stop, OwnURLUse ownURL) override;
  void SayRoundFailures() noexcept override { failures_.SayRound(); }

  // Whether the file was copied from the hash index; every failure is a miss.
  bool CopyFromHashIndex(const DownloadRequestTarget& target, const FileLocation& file);
  // The body of one transfer thread; reports through exactly one result callback, and tells
  // `job` (when given) how its bodies go.
  void RunTransfer(const DownloadRequestTarget& target, const FileLocation& file,
                   Interruptor& interruptor, OwnURLUse ownURL,
                   DownloadJobProgress* job = nullptr);
  // One attempt: the digest of a body written from byte 0, or nothing for a resumed one. Raises
  // the attempt's failure as its own class (the handler's refusals, the transfer's curl::Error,
  // StopRequest). A failed request to the parent counts in `attempts` (a work tally of the
  // round's), or in the round at once when none is given. `mayDial` judges every address the
  // attempt dials (HTTPRequestOptions.h; DialRefused when it reaches none).
  std::optional<OpenSSLHashValue> FetchFile(const DownloadRequestTarget& target, UText<UTF8> url,
                                            const FileLocation& file, DownloadState& state,
                                            Interruptor& interruptor,
                                            ParentFailureTally* attempts = nullptr,
                                            bool (*mayDial)(const IPAddress&) = nullptr,
                                            DownloadJobProgress* job = nullptr);

 private:
  DownloadSettingsProvider* settings_;
  DownloadResultReceiver* manager_;
  HTTPRequester* requester_;
  HashIndex hashIndex_;
  // The volume's room, shared with the gathers (RelayDownloadHttpHandler.h).
  VolumeRoom& room_;
  // The transfers' failed requests to the parent, said a round at a time.
  ParentFailureTally failures_{"Downloads"};
};
