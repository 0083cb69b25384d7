/*
 * Plays the parent's side of site distribution: it builds a file list, has it signed, compresses
 * it, packs the files into an archive, and stores the results as replies keyed by request path.
 * The test's thread fills that map while the server's threads look replies up through the
 * responder set in the constructor, so lock_ guards it. Compression and archiving go through
 * numbered files in the scratch folder, because the code they use works on file locations.
 */
#include "tests/fakes/SiteParent/FakeSiteParent.h"

#include <openssl/evp.h>

#include <memory>

#include "Shared/Portable/Vantreel/Files/FileWritingPath.h"
#include "Shared/Portable/Vantreel/Formats/ArchiveWriter.h"
#include "Shared/Portable/Vantreel/Formats/ContainerFiles.h"

namespace {

const char kModified[] = "Thu, 01 Jan 2015 00:00:00 +0000";

std::string Lines(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string lines;
  for (const auto& [name, value] : fields) {
    lines += name + ": " + value + "\r\n";
  }
  return lines;
}

// For "GET /site/a?x=1 HTTP/1.1", start is 4 and end is 11, the question mark, which gives
// "/site/a". Without a query the space before the protocol version ends the path.
std::string PathOf(const FakeRequest& request) {
  const std::string line = request.RequestLine();
  const std::size_t start = line.find(' ') + 1;
  const std::size_t end = line.find_first_of("? ", start);
  return line.substr(start, end - start);
}

}  // namespace

std::string SHA256HexOf(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xAF becomes "af", and a small byte such as 0x05 keeps its leading
    // zero.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

FakeSiteParent::FakeSiteParent(Signer sign) : sign_(std::move(sign)) {
  server_.SetDefaultReply(FakeReply::Answer(404, "Not Found"));
  // Runs on the server's threads, so the reply is both found and copied under the lock. It uses
  // lock_ and replies_, which are declared before server_ and so are destroyed after it.
  server_.SetResponder([this](const FakeRequest& request) -> std::optional<FakeReply> {
    const std::lock_guard<std::mutex> hold(lock_);
    const auto found = replies_.find(PathOf(request));
    if (found == replies_.end()) {
      return std::nullopt;
    }
    return found->second;
  });
}

std::string FakeSiteParent::GatherURL() const { return server_.URL(kGatherPath); }

std::string FakeSiteParent::SiteURL(const std::string& name) const {
  return server_.URL("/site/" + name);
}

std::string FakeSiteParent::ListDocument(const FakeSiteVersion& site) const {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"version", std::to_string(site.version)},
      {"fullsiteurl", site.fullSiteURL.empty() ? SiteURL("__fullsite") : site.fullSiteURL},
      {"sitediffbaseurl", SiteURL("")},
      {"sitedifflist", site.diffList}};
  if (!site.sourceVersions.empty()) {
    headers.emplace_back("source-versions", site.sourceVersions);
  }
  headers.insert(headers.end(), site.headers.begin(), site.headers.end());
  std::string document = "Content-Type: multipart/x-directory2; boundary=LIST\r\n" + Lines(headers);
  document += "\r\nThe preamble.\r\n";
  for (const auto& [name, bytes] : site.files) {
    // The blank line straight after the boundary ends an empty part header; the fields that follow
    // are the part's body. Lines ends each field with CRLF, so the next boundary starts on its own
    // line.
    document += "--LIST\r\n\r\n" + Lines({{"type", "FILE"},
                                           {"url", "http://site/" + name},
                                           {"name", name},
                                           {"modified", kModified},
                                           {"size", std::to_string(bytes.size())},
                                           {"hashinfo", "sha256," + SHA256HexOf(bytes)}});
  }
  return document + "--LIST--\r\n";
}

std::string FakeSiteParent::SignedCompressedList(const FakeSiteVersion& site) {
  // Signed once and kept, so that the stored list and the compressed one come from the same
  // signature.
  lastSigned_ = sign_(ListDocument(site));
  lastDirectory_ = Compressed(lastSigned_);
  return lastDirectory_;
}

void FakeSiteParent::ServeSite(const FakeSiteVersion& site, const std::vector<std::string>& fields) {
  ServeDirectory(SignedCompressedList(site), fields);
  // The archive is served here even when site.fullSiteURL makes the list name another address.
  Serve("/site/__fullsite", Archive(site.files));
}

void FakeSiteParent::ServeDirectory(const std::string& body, const std::vector<std::string>& fields) {
  Answer(kGatherPath, FakeReply::Answer(200, "OK", body, fields));
}

void FakeSiteParent::Serve(const std::string& path, const std::string& body) {
  Answer(path, FakeReply::Answer(200, "OK", body));
}

void FakeSiteParent::Answer(const std::string& path, FakeReply reply) {
  // Held once: each request of the path gets a copy of the reply, without its bytes.
  if (reply.sharedBytes == nullptr) {
    reply.sharedBytes = std::make_shared<const std::string>(std::move(reply.bytes));
    reply.bytes.clear();
  }
  // The reply is prepared before the lock is taken, so server threads wait only for the map
  // update.
  const std::lock_guard<std::mutex> hold(lock_);
  replies_[path] = std::move(reply);
}

FakeReply FakeSiteParent::EndlessAnswer(bool chunked) {
  const std::string piece(64 * 1024, 'e');
  FakeReply reply;
  if (chunked) {
    reply.bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The chunk size is hexadecimal: 0x10000 is 65536, the length of piece, so the two must change
    // together. No zero-length chunk is ever put in, and that is what would end the body.
    reply.endless = "10000\r\n" + piece + "\r\n";
  } else {
    reply.bytes = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    reply.endless = piece;
  }
  reply.endlessMostBytes = 64 * 1024 * 1024;
  return reply;
}

std::vector<std::string> FakeSiteParent::RequestedPaths() const {
  std::vector<std::string> paths;
  for (const FakeRequest& request : server_.Requests()) {
    // A path asked for twice appears twice.
    paths.push_back(PathOf(request));
  }
  return paths;
}

std::string FakeSiteParent::Scratch(const std::string& name) {
  // One counter serves all names, so a first Compressed call uses "plain1" and "compressed2", and
  // an Archive after it "archive3". No lock guards the counter.
  return scratch_.Path(name + std::to_string(++scratchCount_));
}

std::string FakeSiteParent::Compressed(const std::string& plain) {
  const std::string source = Scratch("plain");
  const std::string target = Scratch("compressed");
  WriteFile(source, plain);
  WriteRoom::Uncounted room;
  CompressFile(FileLocation(UText<UTF8>(source)), FileLocation(UText<UTF8>(target)), room);
  return ReadFile(target);
}

std::string FakeSiteParent::Archive(const FakeSiteFiles& entries, bool container,
                                   std::int64_t time) {
  const std::string target = Scratch("archive");
  const FileLocation location{UText<UTF8>(target)};
  WindowsPlatform::FileWritingPath output(location,
                                          WindowsPlatform::FileWritingPath::CreateOrTruncateTag());
  WriteRoom::Uncounted room;
  // The writer's flag is the reverse of `container`.
  ArchiveWriter writer(output, !container, false, room);
  for (const auto& [name, bytes] : entries) {
    DataReceiver& content = writer.BeginFile(UText<UTF8>(name), time, bytes.size());
    content.Write(bytes.data(), bytes.data() + bytes.size());
  }
  writer.Finish();
  // The archive is finished while its output is still open, and the output closed before the file
  // is read back by path, so that ReadFile gets all of it.
  output.Close();
  return ReadFile(target);
}
