/*
 * Answers site requests from clients and child relays with the directory list of a site, or with
 * version numbers and error pages. HandleRequest copies the request into one record, works out
 * which mailbox requester it stands for, and lets DispatchCommand choose a handler from the
 * command table. The gather handler branches to mailbox sites, queues gathers in the shared gather
 * state when the copy is missing or behind, and otherwise sends the committed list. Handlers
 * report expected failures by throwing; once the first byte of a list is out, a failure may only
 * close the connection, never start a second answer.
 */
#include "Relay/GatherService/GatherMirror/VYDGatherMirrorPlugIn.h"

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "Relay/Interfaces/ClientCertificateIdentity.h"
#include "Relay/Mailbox/MailboxState.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Formats/CompressedFileWriter.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponse.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseFactories.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseWriter.h"
#include "Shared/Portable/Vantreel/HTTP/Server/AcceptedSocket.h"
#include "Relay/GatherService/GatherMirror/LocalFileURLMaker.h"
#include "Relay/GatherService/GatherState/GatherState.h"
#include "Relay/GatherService/Options/GatherOptionsManager.h"
#include "Relay/GatherService/SiteGather/ParentSiteVersion.h"
#include "Relay/GatherService/SiteGather/ProcessSiteGather.h"
#include "Relay/GatherService/SiteGather/SiteFileList.h"
#include "Relay/SiteNames/GatherSiteURL.h"
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileItem.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPDate.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPHeaderMap.h"
#include "Shared/Portable/Vantreel/HTTP/Server/CommandTable.h"
#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPClientWriter.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPHeaderInserter.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugInInterface.h"
#include "Shared/Portable/Vantreel/HTTP/Server/WriteHandlerResponseHead.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/HTTP/URLPathComponentIterator.h"
#include "Shared/Portable/Vantreel/HTTP/URLQuery.h"
#include "Shared/Portable/Vantreel/HTTP/URLTextCoding.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/ManyVersionSHA1.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"
#include "Shared/Portable/Vantreel/Values/ProductVersion.h"

namespace {

constexpr UText<UTF8> kLogPrefix = "VYDGatherMirror: ";
// Bounds the memory that sending a list takes: the file is copied through a stack buffer of this
// size, whatever its length.
constexpr std::size_t kChunkBytes = 16384;

// A failure the dispatch answers with the error page of its code.
struct VYDGatherError {
  // Appears in the page's text and in its status header, and takes part in choosing the HTTP
  // status.
  std::uint32_t code;
  std::string message;
};

// The site answer's body stopped after its first byte went out: the connection is closed as it
// stands.
struct AnswerCutShort {
  // Goes to the request log only, as the client can't be sent another answer at that point.
  std::string description;
};

using LogFunction = std::function<void(UText<UTF8>)>;

// Lives on DispatchCommand's stack for one command. Its members are mostly references and views,
// so a handler must not keep it or anything taken from it by reference.
struct CommandContext {
  ClientWriter& writer;
  const GatherMirrorRequest& request;
  // True when the User-Agent contains "Tarvok"; error pages then carry 404 instead of 200.
  bool component;
  GatherOptionsManager& options;
  GatherState& state;
  HTTPRequester& requester;
  // May be null, so it is tested before a mailbox site is served.
  MailboxState* mailboxState;
  LocalFileURLMaker& localURLs;
  UText<UTF8> pmfCharset;
};

using GatherMirrorHandler = void (*)(CommandContext& context);

// These overloads let Join mix text views, strings and literals in one call.
std::string Piece(UText<UTF8> text) { return text.StdString(); }
std::string Piece(const std::string& text) { return text; }
std::string Piece(const char* text) { return text; }

// The parts' texts one after the other.
template <class... Parts>
CopiedUString<UTF8> Join(const Parts&... parts) {
  // The fold starts from an empty std::string so that each "+" is a string concatenation, even
  // when the first parts are literals.
  const std::string text = (std::string() + ... + Piece(parts));
  return CopiedUString<UTF8>(UText<UTF8>(text));
}

std::string Decimal(std::uint64_t value) { return FormatDecimal(value).Text().StdString(); }

// Looks for the dashed spelling first and then the underscored one. A dashed header with an empty
// value counts as absent, so the other spelling can still supply the value.
UText<UTF8> HeaderValue(const HTTPHeaderMap& headers, UText<UTF8> dashed, UText<UTF8> underscore) {
  const UText<UTF8> value = headers.FindFirst(dashed);
  return value.View().empty() ? headers.FindFirst(underscore) : value;
}

// Codes 7 (no query) and 9 (not GET), checked by every command but -version.
void CheckQueryAndMethod(const CommandContext& context) {
  // The query is tested before the method, so a POST without a query is answered with code 7, not
  // 9.
  if (!URLInfo(context.request.url.Text()).HasQuery()) {
    throw VYDGatherError{7, "Missing required parameter(s)."};
  }
  if (!TextEqualsIgnoringCase(context.request.method.Text(), "get")) {
    throw VYDGatherError{9, "Incorrect submit method."};
  }
}

// The query's value of the name (compared ignoring ASCII case), the last pair winning.
struct QueryValues {
  // Callers make sure that the URL has a query before they construct this.
  explicit QueryValues(UText<UTF8> url) : pairs(ParseURLQuery(URLInfo(url).Query())) {}
  // An absent name gives no value, while a name without a value gives an empty text. Callers rely
  // on the difference to apply their own defaults.
  std::optional<CopiedUString<UTF8>> Find(UText<UTF8> name) const {
    std::optional<CopiedUString<UTF8>> found;
    for (const URLQueryPair& pair : pairs) {
      if (TextEqualsIgnoringCase(pair.first.Text(), name)) {
        found = pair.second;
      }
    }
    return found;
  }
  std::vector<URLQueryPair> pairs;
};

// Skips CheckQueryAndMethod, so it answers without a query and for any method. Code 1 selects the
// version page, which is sent with 200 to every kind of client.
void HandleVersion(CommandContext& context) {
  WriteGatherMirrorErrorPage(context.writer, context.component, 1,
                             ConcatenateText("VYDGather version ", kProductVersion).Text());
}

void HandleUnlistedCommand(CommandContext& context) {
  WriteGatherMirrorErrorPage(context.writer, context.component, 6, "Unknown command.");
}

// "url" and "useCRC" (any non-zero number) of the version commands.
std::pair<CopiedUString<UTF8>, bool> VersionQuery(const CommandContext& context) {
  CheckQueryAndMethod(context);
  const QueryValues query(context.request.url.Text());
  const std::optional<CopiedUString<UTF8>> useCRC = query.Find("useCRC");
  // A missing "url" becomes an empty text and is passed on as such; a missing "useCRC" counts as
  // false.
  return {query.Find("url").value_or(CopiedUString<UTF8>()),
          useCRC.has_value() && ParseUInt32OrDefault(useCRC->Text(), 0) != 0};
}

void WriteVersionLine(ClientWriter& writer, UText<UTF8> name, std::uint32_t version) {
  // Kept in a named variable because the header line holds just a view of the text, which has to
  // last until the response is written.
  const std::string text = Decimal(version);
  const std::array<HeadLinePair, 1> lines{HeadLinePair{name, UText<UTF8>(text)}};
  WriteHeaderListResponse(writer, lines);
}

void HandleRootVersion(CommandContext& context) {
  // Throws for a bad query or method before anything is logged or sent.
  const auto [url, useCRC] = VersionQuery(context);
  LogLine(kDebugChannel, Join("Fetching the version of site ", url.Text(),
                                         " from the root server for client ",
                                         context.request.clientAddress.Text()));
  // Asks the root through the requester while the client waits, unlike HandleSiteVersion, which
  // answers from the gather state.
  WriteVersionLine(context.writer, "x-vyd-rootserver-siteversion",
                   GetCurrentVersionFromRoot(url.Text(), useCRC, context.state, context.requester));
}

void HandleSiteVersion(CommandContext& context) {
  const auto [url, useCRC] = VersionQuery(context);
  LogLine(kDebugChannel, Join("Fetching the version of site ", url.Text(),
                                         " for client ", context.request.clientAddress.Text()));
  // CRC and integral versions are separate numbers for the same site, so the flag decides which
  // one is read; the reply's header name is the same for both.
  const std::uint32_t version = useCRC ? context.state.GetParentSiteVersionCRC(url.Text(), false)
                                       : context.state.GetParentSiteVersion(url.Text(), false);
  LogLine(kDebugChannel, Join("SiteVersion=", Decimal(version)).Text());
  WriteVersionLine(context.writer, "x-vyd-siteversion", version);
}

// The site answer, every lookup made before its first byte (step 14's FileIOError leaves with
// nothing sent).
void WriteSiteAnswer(CommandContext& context, UText<UTF8> url, bool manyForm,
                     UText<UTF8> manyVersionSHA1, std::uint32_t localVersion) {
  GatherState& state = context.state;
  const FileLocation webRoot = context.options.GetWWWRootFolder();
  // Compared exactly, case included; anything other than "signed" selects the unsigned list.
  const bool isSigned = context.request.headers.directory.Text() == "signed";
  // A list of pairs rather than a map: it keeps the order and allows the same name twice, as
  // "Cache-Control" needs. Nothing is sent while it is being filled, so a failing look-up can
  // still become a different answer.
  std::vector<std::pair<std::string, std::string>> fields;
  const auto add = [&fields](UText<UTF8> name, const std::string& value) {
    fields.emplace_back(name.StdString(), value);
  };
  const auto urlOf = [&webRoot, &context](const FileLocation& location, bool folder) {
    return context.localURLs.URL(webRoot, location, folder).Text().StdString();
  };
  const auto sizeOf = [](const FileLocation& location) {
    return Decimal(FileItem(location).Size());
  };
  const std::string date = std::string(FormatHTTPDate(HTTPDateForm::kHTTP).Text().StdString());
  // Read once for the status header and for the integral comparison further down, so both speak of
  // the same version.
  const std::uint32_t committed = state.GetCommittedVersion(url);
  add("Date", date);
  add("MIME-Version", "1.0");
  add("Expires", "0");
  add("Pragma", "no-cache");
  add("Cache-Control", "private");
  add("Cache-Control", "no-cache");
  add("Content-type", "text/plain");
  add(kStrictTransportSecurityHeader, kStrictTransportSecurityValue.StdString());
  add("x-tarvok-directory-server-date", date);
  // A committed version of 37 gives "1,37": the success code and then the version.
  add("x-vyd-gather-mirror-status", "1," + Decimal(committed));
  // A client must declare its own copy valid before matching versions can spare it the list.
  // Without "true" here the list is sent even when the versions agree.
  bool upToDate = context.request.headers.clientValid.Text() == "true";
  FileLocation list;
  if (manyForm) {
    add("x-vyd-http-local-addr", urlOf(context.options.GetGatherCacheFolder(), true));
    // The full archives are looked up without a test for their presence, as each answer in this
    // form names them. The difference archive below is optional, and its two headers are left out
    // when there is none.
    const FileLocation full = state.GetFullSiteArchive(url);
    add("x-vydgather-fullsite-url", urlOf(full, false));
    add("x-vydgather-fullsite-size", sizeOf(full));
    const FileLocation single = state.GetSingleFullSiteArchive(url);
    add("x-vydgather-single-fullsite-url", urlOf(single, false));
    add("x-vydgather-single-fullsite-size", sizeOf(single));
    // Only 40 hexadecimal digits name a difference archive; any other text names none.
    const FileLocation diff = state.GetDiffSiteArchive(url, manyVersionSHA1);
    FileItem diffItem;
    // Three conditions must hold: a location was given, something exists there, and it isn't a
    // folder.
    if (!diff.IsEmpty() && diffItem.Find(diff) && !diffItem.IsDirectory()) {
      add("x-vydgather-diffsite-url", urlOf(diff, false));
      add("x-vydgather-diffsite-size", Decimal(diffItem.Size()));
    }
    add("x-vydgather-mdirlist-url", urlOf(state.GetManyDirectoryList(url, true), false));
    add("x-vydgather-alldiffs-url", urlOf(state.GetAllDiffsArchive(url), false));
    // In this form the client names its version by digest, so the committed version is hashed for
    // the comparison; the case of the hexadecimal digits doesn't matter.
    upToDate = upToDate && TextEqualsIgnoringCase(
                               ManyVersionSHA1(state.GetCommittedManyVersion(url)).Text(),
                               manyVersionSHA1);
    list = state.GetManyDirectoryList(url, isSigned);
  } else {
    add("x-vyd-http-local-addr", urlOf(state.GetSiteFolder(url), true));
    // Without a digest the plain numbers are compared. Both forms only narrow the client's own
    // claim of validity and can't replace it.
    upToDate = upToDate && localVersion == committed;
    list = state.GetSiteDirectoryList(url, isSigned);
  }
  // The list is opened before the head goes out, so its size is the size of what is sent.
  WindowsPlatform::FileReadingPath path;
  // Stays 0 for a client that is up to date: the list is not opened, and the answer is a head with
  // "content-length: 0".
  std::uint64_t size = 0;
  if (!upToDate) {
    path.Open(list, true);
    size = path.OpenedSize();
  }
  add("content-length", Decimal(size));

  std::string head = "HTTP/1.1 200 OK\r\n";
  for (const auto& [name, value] : fields) {
    head += name + ": " + value + "\r\n";
  }
  head += "\r\n";
  // The point of no return: errors before this line can still be answered with another status,
  // errors after it can't.
  context.writer.Write(head.data(), head.data() + head.size());
  // Reached both by an up-to-date client and by an empty list file; neither has a body.
  if (size == 0) {
    return;
  }
  try {
    // Limited to the size taken at opening, so bytes appended to the file later are not sent
    // beyond the announced length.
    FileReader reader(path, 0, size);
    std::array<char, kChunkBytes> buffer;
    for (std::uint64_t left = size; left > 0;) {
      // A list of 40000 bytes goes out as 16384, 16384 and 7232.
      const std::size_t piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunkBytes));
      reader.ReadExactly(buffer.data(), buffer.data() + piece);
      context.writer.Write(buffer.data(), buffer.data() + piece);
      left -= piece;
    }
  } catch (const HTTPPlugInAbortException&) {
    // Passed on unchanged, so that the surrounding exchange sees an aborted connection as such.
    // This handler has to stand before the general one, which would otherwise turn it into a
    // cut-short answer.
    throw;
  } catch (const std::exception&) {
    // The change of type matters: a FileIOError raised while reading would otherwise be caught by
    // HandleGatherRequest, which would write a 500 into the middle of the body. AnswerCutShort
    // does not derive from std::exception, so it passes that handler and the failure table and
    // reaches HandleRequest.
    throw AnswerCutShort{DescribeCurrentException().Text().StdString()};
  }
}

// Works from the cheapest decision to the dearest: parameters, mailbox site, first gather, version
// conflict, refresh, answer. Each early return has written exactly one page. A refresh does not
// return, so the client gets the committed copy at once while the newer one is being fetched.
void HandleGatherRequest(CommandContext& context) {
  CheckQueryAndMethod(context);
  const GatherRequestHeaders& headers = context.request.headers;
  // An absent header counts as version 0, while a present one must parse.
  const std::uint32_t headerVersion =
      headers.clientSiteVersion.Text().View().empty() ? 0 : ParseUInt32(headers.clientSiteVersion.Text());
  // A child relay that sends no version of its own is given the client's. With a client version of
  // 5 and no child header, both are 5.
  const std::uint32_t childVersion =
      headers.childSiteVersion.Text().View().empty() ? headerVersion
                                              : ParseUInt32(headers.childSiteVersion.Text());
  const GatherMirrorQuery query = ReadGatherMirrorQuery(context.request.url.Text());
  const CopiedUString<UTF8>& url = query.url;
  const CopiedUString<UTF8>& sha = query.manyVersionSHA1;
  // An absent value becomes 0, which the conflict test below reads as "no expectation".
  const std::uint32_t expectedVersion = query.expectedVersion.value_or(0);
  // The query takes precedence over the header: "localVersion=8" with a header of 5 gives 8.
  const std::uint32_t localVersion = query.localVersion.value_or(headerVersion);
  LogLine(kDebugChannel,
          Join("VYDGather: urlValue=", url.Text(), ", manyVersionSHA1=", sha.Text()));
  if (url.Text().View().empty()) {
    throw VYDGatherError{6, "No url parameter in URL query!"};
  }
  constexpr UText<UTF8> kFirstGather = "Site not yet available: initiating first gather of site.";
  const GatherSiteURL siteURL(url.Text());
  // Tested before the gather state is asked, so a mailbox URL is never queued as an ordinary site
  // here.
  if (siteURL.IsMailboxSite()) {
    if (context.mailboxState == nullptr) {
      // The component flag is fixed to true, so the status is 404 whatever the User-Agent says.
      WriteGatherMirrorErrorPage(context.writer, true, 19, kFirstGather);
      return;
    }
    WriteMailboxSiteResponse(context.writer, siteURL.MailboxComputerID(), sha.Text(),
                             *context.mailboxState, context.options, context.localURLs, headers,
                             context.request.requester, context.pmfCharset);
    return;
  }
  GatherState& state = context.state;
  // A site without a committed copy has nothing to send. The gather is queued and the request
  // answered at once; it does not wait for the result.
  if (!state.IsSiteGathered(url.Text())) {
    state.QueueSiteGatherRequest(url.Text(), ExpectedSiteVersion::Absent(), 0, false);
    WriteGatherMirrorErrorPage(context.writer, context.component, 19, kFirstGather);
    return;
  }
  // Takes both sides: the client must send a digest and the site must have a many version. If
  // either is missing, the integral form is used.
  const bool manyForm = !sha.Text().View().empty() && !state.GetCommittedManyVersion(url.Text()).IsZero();
  // From here on parent, committed, root and expected versions all use the form chosen above,
  // because a CRC compared with an integral version would nearly always look like a change.
  const std::uint32_t parentVersion = manyForm
                                          ? state.GetParentSiteVersionCRC(url.Text(), false)
                                          : state.GetParentSiteVersion(url.Text(), false);
  const std::uint32_t committedVersion = manyForm ? state.GetCommittedVersionCRC(url.Text())
                                                  : state.GetCommittedVersion(url.Text());
  const auto expected = [manyForm](std::uint32_t version) {
    return manyForm ? ExpectedSiteVersion::CRC(version) : ExpectedSiteVersion::Integral(version);
  };
  // The root is asked only after the cheap tests pass: the client expects a version, it isn't the
  // parent's, and the option is on. With 12 expected, a parent at 10 and a root at 12, version 12
  // is queued and code 22 returned. If the root also says 10, the expectation is set aside and the
  // request goes on.
  if (expectedVersion != 0 && expectedVersion != parentVersion &&
      context.options.GetResolveVersionConflicts()) {
    const std::uint32_t rootVersion =
        GetCurrentVersionFromRoot(url.Text(), manyForm, state, context.requester);
    if (rootVersion != parentVersion) {
      state.QueueSiteGatherRequest(url.Text(), expected(rootVersion), 0, false);
      WriteGatherMirrorErrorPage(context.writer, context.component, 22,
                                 "Site not yet available: expected site version on relay did "
                                 "not match root version.  Gathering new version.");
      return;
    }
  }
  // Queued when the copy lags behind the parent or its refresh is due; the committed list is still
  // sent afterwards.
  if (committedVersion != parentVersion || state.IsRefreshDue(url.Text())) {
    state.QueueSiteGatherRequest(url.Text(), expected(parentVersion), 0, childVersion,
                                 ParseManyVersion(headers.clientManyVersion.Text()), false);
  }
  // Placed before the answer, so the request is recorded even when sending the list fails.
  state.MarkRequested(url.Text());
  try {
    WriteSiteAnswer(context, url.Text(), manyForm, sha.Text(), localVersion);
  } catch (const FileIOError& error) {
    // The answer for a damaged site reports the integral parent version, even when the many form
    // was used above.
    const std::uint32_t expectedParent = state.GetParentSiteVersion(url.Text(), false);
    const std::string status = Decimal(state.GetStatus(url.Text()).Code);
    if (!context.options.GetRefreshGatherOnFileError()) {
      LogLine(kDebugChannel,
              Join("The following site is missing: ", url.Text(), " Expected Version ",
                              Decimal(expectedParent), ", state=", status,
                              " Turn on the automatic gather refresh to fix this issue."));
      // With the option off the site stays as it is, and the same exception goes on to the failure
      // table.
      throw;
    }
    LogLine(kDebugChannel, Join("Corrupt/missing site. ", url.Text(),
                                           " Expected Version ", Decimal(expectedParent),
                                           ", state=", status));
    const std::uint32_t siteID = state.SiteIDForURL(url.Text());
    const CopiedUString<UTF8> message =
        Join("Folder for site ID: ", Decimal(siteID), " URL: ", url.Text(),
                        " is corrupted or missing.");
    // Comes before the reply, so the site is reported as damaged even if the client has gone by
    // then.
    state.CorruptedSiteGather(siteID, expectedParent, message.Text(), true);
    // A file error gets here only from before the first byte, since WriteSiteAnswer converts later
    // ones, so a whole new answer can still be written.
    WriteTextPlainResponse(context.writer, message.Text(), 500);
  }
}

// The empty command and "-vydgather" share a handler. The entry without a name is the default that
// DispatchCommand falls back to.
constexpr auto kCommands = MakeCommandTable<GatherMirrorHandler>({
    {"", &HandleGatherRequest},
    {"-rootversion", &HandleRootVersion},
    {"-siteversion", &HandleSiteVersion},
    {"-version", &HandleVersion},
    {"-vydgather", &HandleGatherRequest},
    {nullptr, &HandleUnlistedCommand},
});

}  // namespace

// The values are given by position, so their order must match the order in which
// GatherRequestHeaders takes them. Numbers stay text here: HandleRequest calls this before the
// exchange starts, and a malformed number has to fail inside it to reach the failure table.
GatherRequestHeaders ReadGatherRequestHeaders(const HTTPHeaderMap& headers) {
  return GatherRequestHeaders{
      CopiedUString<UTF8>(HeaderValue(headers, "x-tarvok-client-site-version",
                                      "x_tarvok_client_site_version")),
      CopiedUString<UTF8>(HeaderValue(headers, "x-tarvok-client-site-many-version",
                                      "x_tarvok_client_site_many_version")),
      CopiedUString<UTF8>(HeaderValue(headers, "x-tarvok-child-site-version",
                                      "x_tarvok_child_site_version")),
      CopiedUString<UTF8>(HeaderValue(headers, "x-tarvok-client-valid", "x_tarvok_client_valid")),
      CopiedUString<UTF8>(HeaderValue(headers, "x-tarvok-directory", "x_tarvok_directory")),
      CopiedUString<UTF8>(headers.FindFirst("User-Agent")),
      CopiedUString<UTF8>(HeaderValue(headers, "x-tarvok-last-server-date",
                                      "x_tarvok_last_server_date")),
  };
}

// For "?url=a&localVersion=4&localVersion=6" this gives the URL "a", a local version of 6 and no
// expected version. The unset value lets the caller fall back to the header, which a 0 could not
// do.
GatherMirrorQuery ReadGatherMirrorQuery(UText<UTF8> requestURL) {
  GatherMirrorQuery query;
  if (!URLInfo(requestURL).HasQuery()) {
    return query;
  }
  const QueryValues values(requestURL);
  query.url = values.Find("url").value_or(CopiedUString<UTF8>());
  query.manyVersionSHA1 = values.Find("manyVersionSHA1").value_or(CopiedUString<UTF8>());
  if (const auto expected = values.Find("expectedVersion")) {
    query.expectedVersion = ParseUInt32(expected->Text());
  }
  if (const auto local = values.Find("localVersion")) {
    query.localVersion = ParseUInt32(local->Text());
  }
  return query;
}

// Looks only at the last path segment, after decoding it, so "%2Dversion" is recognised as well. A
// known command is returned in the case the requester used; any other segment, such as the
// plug-in's own name, means "-vydgather".
CopiedUString<UTF8> GatherMirrorCommand(UText<UTF8> requestURL) {
  const URLInfo info(requestURL);
  if (info.HasPath()) {
    const URLPathComponentIterator last = URLPathComponentIterator::FromLast(info.Path());
    if (!last.IsAtEnd()) {
      CopiedUString<UTF8> command = URLDecodeText(last.Current().Segment());
      for (UText<UTF8> kept : {UText<UTF8>("-version"), UText<UTF8>("-rootversion"),
                               UText<UTF8>("-siteversion")}) {
        if (TextEqualsIgnoringCase(command.Text(), kept)) {
          return command;
        }
      }
    }
  }
  return CopiedUString<UTF8>("-vydgather");
}

// Writes head and body itself, so it may be called only while nothing of the answer has been sent.
// The code ends the message in brackets, as in "Unknown command.(6)".
void WriteGatherMirrorErrorPage(ClientWriter& writer, bool component, std::uint32_t code,
                                UText<UTF8> message) {
  std::string body = code == 1 ? "<HTML><HEAD>\r\n<TITLE> Configuration </TITLE>\r\n"
                                 "</HEAD><BODY>\r\n<H1>Version</H1>\r\n<P>\r\n"
                               : "<HTML><HEAD>\r\n<TITLE> Configuration problem</TITLE>\r\n"
                                 "</HEAD><BODY>\r\n<H1>Error providing site directory.</H1>\r\n"
                                 "The requested Plom site cannot be serviced by this server."
                                 "<P>\r\n";
  body += message.StdString() + "(" + Decimal(code) + ")\r\n</BODY></HTML>\r\n";
  // Code 19 gives a component 404 but any other client 200 with the same page; code 1 is never an
  // error.
  std::string head = component && code != 1 ? "HTTP/1.1 404 Not Found\r\n" : "HTTP/1.1 200 OK\r\n";
  head += "Date: " + FormatHTTPDate(HTTPDateForm::kHTTP).Text().StdString() + "\r\n";
  head +=
      "MIME-Version: 1.0\r\n"
      "Expires: 0\r\n"
      "Pragma: no-cache\r\n"
      "Cache-Control: private\r\n"
      "Cache-Control: no-cache\r\n"
      "Content-Type: text/html\r\n";
  head += kStrictTransportSecurityHeader.StdString() + ": " +
          kStrictTransportSecurityValue.StdString() + "\r\n";
  // Counts the finished body, so nothing may be added to it after this line.
  head += "Content-Length: " + Decimal(body.size()) + "\r\n";
  // Code 0 is shown in the page, but no status header is sent for it.
  if (code != 0) {
    head += "x-vyd-gather-mirror-status: " + Decimal(code) + "\r\n";
  }
  head += "\r\n";
  head += body;
  writer.Write(head.data(), head.data() + head.size());
}

// Checks the requester first, then whether a version exists, and only then builds the answer. The
// mailbox state produces the list on demand, so this path opens no list file, unlike ordinary
// sites.
void WriteMailboxSiteResponse(ClientWriter& writer, std::uint64_t computerID,
                              UText<UTF8> manyVersionSHA1, MailboxState& mailboxState,
                              GatherOptionsManager& options, LocalFileURLMaker& localURLs,
                              const GatherRequestHeaders& headers,
                              const MailboxRequester& requester, UText<UTF8> pmfCharset) {
  constexpr UText<UTF8> kFirstGather = "Site not yet available: initiating first gather of site.";
  // A refused requester gets the same page as for a mailbox without a version, so the reply
  // doesn't reveal which case applies. No gather is queued for it.
  if (!mailboxState.MayAskFor(requester, computerID)) {
    WriteGatherMirrorErrorPage(writer, true, 19, kFirstGather);
    return;
  }
  const ManyVersion version = mailboxState.MailboxVersion(computerID);
  // A zero version means there is no mailbox content to list yet, so a gather is queued and the
  // client told that the first one is starting.
  if (version.IsZero()) {
    mailboxState.QueueGatherForClient(computerID);
    WriteGatherMirrorErrorPage(writer, true, 19, kFirstGather);
    return;
  }
  const FileLocation webRoot = options.GetWWWRootFolder();
  const std::string dateText = FormatHTTPDate(HTTPDateForm::kHTTP).Text().StdString();
  const UText<UTF8> date(dateText);
  HTTPResponse response(200, UText<UTF8>());
  response.AddHeader("Date", date);
  response.AddHeader("MIME-Version", "1.0");
  response.AddHeader("Expires", "0");
  response.AddHeader("Pragma", "no-cache");
  response.AddHeader("Cache-Control", "private");
  response.AddHeader("Cache-Control", "no-cache");
  response.AddHeader("Content-type", "text/plain");
  response.AddHeader(kStrictTransportSecurityHeader, kStrictTransportSecurityValue);
  response.AddHeader("x-tarvok-directory-server-date", date);
  response.AddHeader("x-vyd-gather-mirror-status", "1,0");
  response.AddHeader(
      "x-vyd-http-local-addr",
      localURLs.URL(webRoot, webRoot.Child(FileName("mailbox")).Child(FileName("files")), true)
          .Text());
  // An empty digest never counts as a match, so a client that sends none gets the list.
  if (!manyVersionSHA1.View().empty() &&
      TextEqualsIgnoringCase(ManyVersionSHA1(version).Text(), manyVersionSHA1)) {
    response.AddHeader("Content-Length", "0");
  } else {
    const bool isSigned = headers.directory.Text() == "signed";
    std::string list;
    // The list is gathered in memory because its length must stand in the head, and in the signed
    // form that length is known only after the container has been written.
    StringReceiver collected(list);
    if (isSigned) {
      CompressedFileWriter container;
      // The container passes what it is given on to the same string, so the code below needs no
      // second case for length and body.
      container.SetTarget(collected);
      mailboxState.WriteMailboxDirList(container, computerID, pmfCharset);
    } else {
      mailboxState.WriteMailboxDirList(collected, computerID, pmfCharset);
    }
    response.AddHeader("Content-Type", isSigned ? "application/octet-stream" : "text/plain");
    response.AddHeader("Content-Length", UText<UTF8>(Decimal(list.size())));
    response.SetBody(CopiedUString<UTF8>(UText<UTF8>(list)));
    // Reached only when the digests differ, as a client with the same version can't be ahead.
    const ManyVersion requested = ParseManyVersion(headers.clientManyVersion.Text());
    if (ManyVersionIsNewer(requested, version)) {
      // Tells the mailbox state that the client holds a newer version than this relay. The client
      // still receives the relay's list.
      mailboxState.HandleClientVersionAhead(requested, version, computerID);
    }
  }
  HTTPResponseWriter output;
  output.SetOutput(writer);
  SendHTTPResponse(output, response);
}

// The mailbox state and the certificate look-up may be null: mailbox sites then get the
// first-gather page, and a verified certificate yields no computer.
VYDGatherMirrorPlugIn::VYDGatherMirrorPlugIn(GatherOptionsManager& options,
                                             GatherState& gatherState,
                                             HTTPRequester& parentRequester,
                                             const CharacterSetNames& characterSets,
                                             MailboxState* mailboxState,
                                             ClientCertificateIdentity* certificates)
    : HTTPPlugIn("VYDGatherMirror", true),
      options_(options),
      gatherState_(gatherState),
      requester_(parentRequester),
      mailboxState_(mailboxState),
      pmfCharset_(characterSets.PmfName()),
      certificates_(certificates) {
  AddPath("cgi-bin/qzenterprise/VYDGatherMirror.exe");
  // Any other failure is the plain-text 500 with its description, which the request's error line
  // holds too.
  commandFailures_.RegisterDescribed<std::exception>(FailureClass::kInternal);
  // The failure's log line goes to the debug channel.
  commandFailures_.SetChannel(FailureClass::kInternal, kDebugChannel);
}

void VYDGatherMirrorPlugIn::DispatchCommand(ClientWriter& writer,
                                            const GatherMirrorRequest& request) {
  // The search for "Tarvok" respects case and accepts it anywhere in the User-Agent.
  CommandContext context{writer,  request,     request.headers.userAgent.Text().View().find("Tarvok") != std::string_view::npos,
                         options_, gatherState_, requester_, mailboxState_, localURLs_,
                         UText<UTF8>(pmfCharset_)};
  // A command that the table doesn't list gives null, and the default handler answers it.
  const GatherMirrorHandler* const found = kCommands.Find(request.command.Text());
  (found != nullptr ? *found : kCommands.Default())(context);
}

// Prepares the request record first and then runs the command inside the stoppable exchange. The
// handlers work on copies held by the record, which outlives the dispatch.
void VYDGatherMirrorPlugIn::HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) {
  HTTPClientWriter writer(*interface);
  const HTTPRequestParameters& parameters = interface->RequestParameters();
  AcceptedSocket& connection = interface->RequestParameters().Connection();
  // Starts as the requester without an identity and is replaced only for a verified client
  // certificate.
  MailboxRequester requester = MailboxRequester::Any();
  if (connection.ClientCertificateState() == AcceptedSocket::kCertificateVerified) {
    // Without a certificate look-up the requester still counts as verified but has no computer ID;
    // MayAskFor judges what that permits.
    requester = MailboxRequester::Verified(
        certificates_ != nullptr ? certificates_->CertificateComputerID(connection) : std::nullopt);
  }
  const GatherMirrorRequest request{
      GatherMirrorCommand(parameters.RoutedPath()), CopiedUString<UTF8>(parameters.URL()),
      CopiedUString<UTF8>(parameters.Method()), ReadGatherRequestHeaders(parameters.Headers()),
      CopiedUString<UTF8>(IPAddress::Format(interface->ClientAddress()).Text()), requester};
  // The two exceptions caught inside are plain structs, not std::exception, so the failure table
  // has no entry for them and they must be handled here. Everything else passes through to the
  // table.
  RunStoppableExchange(*interface, kLogPrefix, commandFailures_, [&] {
    try {
      DispatchCommand(writer, request);
    } catch (const VYDGatherError& error) {
      // Thrown by checks that run before any output, so the page is the first and only answer.
      WriteGatherMirrorErrorPage(writer, request.headers.userAgent.Text().View().find("Tarvok") != std::string_view::npos,
                                 error.code, UText<UTF8>(error.message));
      // The page may go out with status 200, so the request's error line is what records the
      // failure on this side.
      interface->LogRequestError(kLogPrefix, UText<UTF8>(error.message));
    } catch (const AnswerCutShort& cut) {
      // Part of the list went out: the connection closes with what the client has.
      interface->LogRequestError(kLogPrefix, UText<UTF8>(cut.description));
    }
  });
}

// Uses its own writer, since the one in HandleRequest is out of reach, and adds the head lines
// that the failure class brings with it.
void VYDGatherMirrorPlugIn::SendFailureAnswer(HTTPPlugInInterface& interface,
                                              const FailureAnswer& answer) {
  HTTPClientWriter writer(interface);
  WriteTextPlainResponseWithHead(writer, answer.text.Text(), answer.HeadLines().Text(),
                                 answer.status);
}
