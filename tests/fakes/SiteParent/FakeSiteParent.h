#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/fakes/HTTP/FakeParentServer.h"
#include "tests/fakes/ScratchDirectory.h"

// Files of a test site or archive: (name, bytes) in order.
using FakeSiteFiles = std::vector<std::pair<std::string, std::string>>;

// One version of a test site as a parent offers it.
struct FakeSiteVersion {
  std::uint32_t version = 0;
  // The list's many-version ("source-versions", "1,2"); empty for an integral site.
  std::string sourceVersions;
  FakeSiteFiles files;
  // "sitedifflist": character i is "1" when a difference from version - 1 - i is offered.
  std::string diffList;
  // "fullsiteurl"; empty: SiteURL("__fullsite").
  std::string fullSiteURL;
  // Further list headers ("actionsiteepoch", ...).
  std::vector<std::pair<std::string, std::string>> headers;
};

// A parent that serves test sites on a FakeParentServer (loopback, port 0): the site directory
// request at GatherPath() answered with a signed, compressed file list, and files by path ("/site/"
// names by default). Every request is recorded by the server; a path without a file answers 404.
// The replies are held whole, so test sites stay small.
// Threads: the test's thread sets it up; the server's threads answer.
class FakeSiteParent {
 public:
  // Signs a list document and returns the signed message.
  using Signer = std::function<std::string(const std::string& document)>;

  explicit FakeSiteParent(Signer sign);
  FakeSiteParent(const FakeSiteParent&) = delete;
  FakeSiteParent& operator=(const FakeSiteParent&) = delete;

  FakeParentServer& Server() noexcept { return server_; }
  static constexpr const char* kGatherPath = "/p/gather";
  // The absolute URL of the parent's gather path, and of a site file ("/site/{name}").
  std::string GatherURL() const;
  std::string SiteURL(const std::string& name) const;

  // The list document of the version: "version", "fullsiteurl" (SiteURL("__fullsite")),
  // "sitediffbaseurl" (SiteURL("")), "sitedifflist", "source-versions" when set, the further
  // headers, and one "FILE" entry per file with its URL at "http://site/" and its sha256 hash.
  std::string ListDocument(const FakeSiteVersion& site) const;
  // The list signed and compressed, as the directory reply carries it. Signatures differ each
  // time: the last signed list is kept (LastSignedList) and its compressed form (LastDirectory).
  std::string SignedCompressedList(const FakeSiteVersion& site);
  const std::string& LastSignedList() const noexcept { return lastSigned_; }
  const std::string& LastDirectory() const noexcept { return lastDirectory_; }
  // Answers the directory request with the version's signed list and the fields ("name: value"),
  // and serves its full-site archive at "/site/__fullsite".
  void ServeSite(const FakeSiteVersion& site, const std::vector<std::string>& fields = {});
  // Answers the directory request with the body and fields as they stand.
  void ServeDirectory(const std::string& body, const std::vector<std::string>& fields = {});
  // 200 with the body at the path ("/site/x"); any earlier answer of the path is replaced.
  void Serve(const std::string& path, const std::string& body);
  void Answer(const std::string& path, FakeReply reply);

  // A 200 whose body does not end: chunked (a 64 KiB chunk again and again) or close-delimited
  // (64 KiB pieces without a length); the server sends until the client goes, or closes the
  // connection after 64 MiB, far past any bound a test sets, so that a client without one ends.
  static FakeReply EndlessAnswer(bool chunked);

  // The paths (without query) of the requests received so far, in order.
  std::vector<std::string> RequestedPaths() const;

  // A "##SC001" container of the bytes.
  std::string Compressed(const std::string& plain);
  // An archive of the entries, in a container or bare, each with the time (microseconds since
  // 1970; default 2015-01-01).
  static constexpr std::int64_t kEntryTime = std::int64_t{1'420'070'400} * 1'000'000;
  std::string Archive(const FakeSiteFiles& entries, bool container = true,
                      std::int64_t time = kEntryTime);

 private:
  std::string Scratch(const std::string& name);

  Signer sign_;
  std::string lastSigned_;
  std::string lastDirectory_;
  ScratchDirectory scratch_;
  int scratchCount_ = 0;
  mutable std::mutex lock_;
  std::map<std::string, FakeReply> replies_;
  FakeParentServer server_;
};

// The lower-case hex sha256 of the bytes.
std::string SHA256HexOf(const std::string& bytes);
