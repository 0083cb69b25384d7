#include "Shared/Portable/Vantreel/HTTP/HTTPRequestSender.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"
#include "Shared/Portable/Vantreel/Exceptions/LogChannelNames.h"
#include "Shared/Portable/Vantreel/Exceptions/RaiseRequirementFailure.h"
#include "Shared/Portable/Vantreel/HTTP/BoundedAnswer.h"
#include "Shared/Portable/Vantreel/HTTP/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPStatusLine.h"
#include "Shared/Portable/Vantreel/HTTP/MaskedRequestURL.h"
#include "Shared/Portable/Vantreel/HTTP/URLInfo.h"
#include "Shared/Portable/Vantreel/Logging/LogMessage.h"
#include "Shared/Portable/Vantreel/OpenSSL/ClientTLSContext.h"
#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLStartup.h"
#include "Shared/Portable/Vantreel/Platform/MachineAddresses.h"
#include "Shared/Portable/Vantreel/Platform/SocketCalls.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationAccess.h"
#include "Shared/Portable/Vantreel/Settings/ConfigurationNumber.h"
#include "Shared/Portable/Vantreel/Text/TextBuilding.h"
#include "Shared/Portable/Vantreel/Text/TextCompare.h"
#include "Shared/Portable/Vantreel/Threads/Interruptor.h"
#include "Shared/Portable/Vantreel/Time/Clocks.h"
#include "Shared/Portable/Vantreel/Values/IPAddress.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

static_assert(CURL_ERROR_SIZE == 256, "the sender's error buffer has libcurl's size");

namespace {

// libcurl's process-wide start, once, before the first handle; every later sender sees its result.
void StartCurl() {
  static const CURLcode started = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (started != CURLE_OK) {
    throw curl::Error(started, UText<UTF8>());
  }
}

void CheckEasy(CURLcode code) {
  if (code != CURLE_OK) {
    throw curl::Error(code, UText<UTF8>());
  }
}

void CheckMulti(CURLMcode code) {
  if (code != CURLM_OK) {
    throw curl::Error(curl::MultiCode{code});
  }
}

template <class T>
void SetOption(CURL* easy, CURLoption option, T value) {
  CheckEasy(curl_easy_setopt(easy, option, value));
}

// A string option, or none for an empty text.
void SetTextOption(CURL* easy, CURLoption option, const std::string& text) {
  SetOption(easy, option, text.empty() ? static_cast<const char*>(nullptr) : text.c_str());
}

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text from `first` to `last` without the blanks at either end.
UText<UTF8> WithoutBlanks(const char* first, const char* last) noexcept {
  while (first < last && IsBlank(*first)) {
    ++first;
  }
  while (last > first && IsBlank(last[-1])) {
    --last;
  }
  return UText<UTF8>(first, last);
}

}  // namespace

long ProxyAuthenticationMethods(UText<UTF8> list) {
  unsigned long filteredAuth = 0;
  if (list.IsEmpty()) {
    filteredAuth = CURLAUTH_ANY;
  } else {
    for (const char* position = list.begin();;) {
      const char* comma = std::find(position, list.end(), ',');
      const UText<UTF8> name = WithoutBlanks(position, comma);
      if (TextEqualsIgnoringCase(name, "basic")) {
        filteredAuth |= CURLAUTH_BASIC;
      } else if (TextEqualsIgnoringCase(name, "digest")) {
        filteredAuth |= CURLAUTH_DIGEST;
      } else if (TextEqualsIgnoringCase(name, "negotiate")) {
        filteredAuth |= CURLAUTH_NEGOTIATE;
      } else if (TextEqualsIgnoringCase(name, "ntlm")) {
        filteredAuth |= CURLAUTH_NTLM;
      } else if (TextEqualsIgnoringCase(name, "digest_ie")) {
        filteredAuth |= CURLAUTH_DIGEST_IE;
      }
      if (comma == list.end()) {
        break;
      }
      position = comma + 1;
    }
  }
  if (IsOpenSSLFIPSMode()) {
    filteredAuth &= ~(CURLAUTH_DIGEST | CURLAUTH_DIGEST_IE);
  }
  if (filteredAuth == CURLAUTH_NONE) {
    RaiseRequirementFailure(__FILE__, __LINE__, "filteredAuth != CURLAUTH_NONE");
  }
  return static_cast<long>(filteredAuth);
}

namespace {

// A string from libcurl's information, or the empty text.
std::string InfoText(CURL* easy, CURLINFO info) {
  char* text = nullptr;
  if (curl_easy_getinfo(easy, info, &text) != CURLE_OK || text == nullptr) {
    return std::string();
  }
  return text;
}

bool IsHTTPSURL(const std::string& url) {
  const URLInfo parsed{UText<UTF8>(url)};
  return parsed.HasScheme() && TextEqualsIgnoringCase(parsed.Scheme(), "https");
}

// The code of a status line of 3xx ("HTTP/1.1 307 ..."), whose "Location" libcurl may follow; 0
// for any other line.
int RedirectStatusCode(UText<UTF8> line) noexcept {
  const char* code = std::find_if(line.begin(), line.end(), IsBlank);
  code = std::find_if_not(code, line.end(), IsBlank);
  if (line.end() - code < 3 || code[0] != '3' ||
      !std::isdigit(static_cast<unsigned char>(code[1])) ||
      !std::isdigit(static_cast<unsigned char>(code[2]))) {
    return 0;
  }
  return 300 + (code[1] - '0') * 10 + (code[2] - '0');
}

// The value of a "Location" header line (name in any letter case, as libcurl reads it), blanks and
// line end trimmed.
std::optional<UText<UTF8>> LocationValue(UText<UTF8> line) {
  constexpr UText<UTF8> kName = "Location:";
  if (line.Length() < kName.Length() ||
      !TextEqualsIgnoringCase(UText<UTF8>(line.begin(), line.begin() + kName.Length()), kName)) {
    return std::nullopt;
  }
  return WithoutBlanks(line.begin() + kName.Length(), line.end());
}

struct CurlURLCleanup {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using CurlURL = std::unique_ptr<CURLU, CurlURLCleanup>;

std::string URLPart(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) {
    return std::string();
  }
  std::string copy(text);
  curl_free(text);
  return copy;
}

std::string Lowered(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// A URL as libcurl reads it; the redirect's location is resolved against it as libcurl resolves
// the one it follows, so that what is judged is where libcurl would go. Null when libcurl cannot
// read it.
CurlURL ParsedURL(const std::string& url, const std::string& location = std::string()) {
  CurlURL parsed(curl_url());
  if (parsed == nullptr) {
    throw std::bad_alloc();
  }
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return nullptr;
  }
  if (!location.empty() &&
      curl_url_set(parsed.get(), CURLUPART_URL, location.c_str(),
                   CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return nullptr;
  }
  return parsed;
}

// The host of a URL as libcurl reads it (an IPv6 address in brackets); empty when it cannot.
std::string URLHost(const std::string& url) {
  const CurlURL parsed = ParsedURL(url);
  return parsed ? URLPart(parsed.get(), CURLUPART_HOST) : std::string();
}

// "{scheme}://{host}:{port}" in lower case, the port of the scheme when the URL names none; empty
// when one of them is missing.
std::string OriginOf(CURLU* url) {
  const std::string scheme = URLPart(url, CURLUPART_SCHEME);
  const std::string host = URLPart(url, CURLUPART_HOST);
  const std::string port = URLPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (scheme.empty() || host.empty() || port.empty()) {
    return std::string();
  }
  return Lowered(scheme) + "://" + Lowered(host) + ":" + port;
}

// The description of a failure inside a callback, which ends the transfer as libcurl's abort.
void LogCallbackFailure() noexcept {
  try {
    if (IsLogEnabled(kDebugChannel)) {
      LogMessage(kDebugChannel) << "HTTPRequestSender: transfer ended by "
                                << DescribeCurrentException();
    }
  } catch (...) {
  }
}

}  // namespace

// libcurl's callbacks: each calls the sender and turns any exception into libcurl's abort value.
struct HTTPRequestSenderCallbacks {
  static HTTPRequestSender& Sender(void* sender) noexcept {
    return *static_cast<HTTPRequestSender*>(sender);
  }

  static std::size_t Read(char* buffer, std::size_t size, std::size_t count,
                          void* sender) noexcept {
    try {
      return Sender(sender).OnRead(buffer, size * count);
    } catch (...) {
      LogCallbackFailure();
      return CURL_READFUNC_ABORT;
    }
  }

  static int Seek(void* sender, curl_off_t offset, int origin) noexcept {
    try {
      return offset == 0 && origin == SEEK_SET && Sender(sender).OnSeek() ? CURL_SEEKFUNC_OK
                                                                          : CURL_SEEKFUNC_FAIL;
    } catch (...) {
      LogCallbackFailure();
      return CURL_SEEKFUNC_FAIL;
    }
  }

  static std::size_t Header(char* buffer, std::size_t size, std::size_t count,
                            void* sender) noexcept {
    const std::size_t length = size * count;
    try {
      // A refused line ends the transfer as libcurl's write error.
      return Sender(sender).OnHeaderLine(UText<UTF8>(buffer, buffer + length)) ? length
                                                                               : length + 1;
    } catch (...) {
      LogCallbackFailure();
      return length + 1;
    }
  }

  static std::size_t Write(char* buffer, std::size_t size, std::size_t count,
                           void* sender) noexcept {
    const std::size_t length = size * count;
    try {
      switch (Sender(sender).OnBodyData(buffer, buffer + length)) {
        case HTTPRequestSender::BodyBlock::kTaken:
          return length;
        case HTTPRequestSender::BodyBlock::kPaused:
          return CURL_WRITEFUNC_PAUSE;
        case HTTPRequestSender::BodyBlock::kRefused:
          return 0;
      }
      return 0;
    } catch (...) {
      LogCallbackFailure();
      return 0;
    }
  }

  static int SocketOption(void* sender, curl_socket_t socket, curlsocktype) noexcept {
    try {
      Sender(sender).OnSocketOption(socket);
      return CURL_SOCKOPT_OK;
    } catch (...) {
      LogCallbackFailure();
      return CURL_SOCKOPT_ERROR;
    }
  }

  // libcurl opens its sockets through here, so that a request's judge sees each address before it
  // is dialled; a refused one is never opened, and libcurl goes on with the next address.
  static curl_socket_t OpenSocket(void* sender, curlsocktype, curl_sockaddr* address) noexcept {
    try {
      if (!Sender(sender).MayDial(address->addr)) {
        return CURL_SOCKET_BAD;
      }
      return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    } catch (...) {
      LogCallbackFailure();
      return CURL_SOCKET_BAD;
    }
  }

  // libcurl closes its sockets through here, so that the sender never looks at a number that is
  // gone (and perhaps another descriptor's by now).
  static int CloseSocket(void* sender, curl_socket_t socket) noexcept {
    Sender(sender).OnCloseSocket(socket);
    return ::close(socket);
  }

  static CURLcode SSLContext(CURL*, void* context, void* sender) noexcept {
    try {
      Sender(sender).OnSSLContext(context);
      return CURLE_OK;
    } catch (...) {
      LogCallbackFailure();
      return CURLE_FAILED_INIT;
    }
  }
};

void HTTPRequestSender::EasyCleanup::operator()(CURL* easy) const noexcept {
  curl_easy_cleanup(easy);
}

void HTTPRequestSender::MultiCleanup::operator()(CURLM* multi) const noexcept {
  curl_multi_cleanup(multi);
}

HTTPRequestSender::HTTPRequestSender(const HTTPRequestOptions& options) : options_(&options) {
  StartCurl();
  multi_.reset(curl_multi_init());
  if (!multi_) {
    throw curl::multi_init_Failed();
  }
  easy_.reset(curl_easy_init());
  if (!easy_) {
    throw curl::easy_init_Failed();
  }
  const ConfigurationNumber postBufferBytes(kClientSettings, "HTTPRequestSender", "PostBuffer",
                                            "Bytes", 1048576);
  postBufferBytes_ = static_cast<std::uint32_t>(postBufferBytes.Value());
  defaultCAFile_ = InfoText(easy_.get(), CURLINFO_CAINFO);
  defaultCAPath_ = InfoText(easy_.get(), CURLINFO_CAPATH);
  NoteProgress();
  SetFixedOptions();
}

HTTPRequestSender::~HTTPRequestSender() {
  if (registered_) {
    curl_multi_remove_handle(multi_.get(), easy_.get());
  }
  // The handles go while the sender is whole: closing a connection calls back into it.
  easy_.reset();
  multi_.reset();
  curl_slist_free_all(headerList_);
}

void HTTPRequestSender::SetFixedOptions() {
  SetOption(easy_.get(), CURLOPT_NOPROGRESS, 1L);
  SetOption(easy_.get(), CURLOPT_NOSIGNAL, 1L);
  SetOption(easy_.get(), CURLOPT_READFUNCTION, &HTTPRequestSenderCallbacks::Read);
  SetOption(easy_.get(), CURLOPT_READDATA, this);
  SetOption(easy_.get(), CURLOPT_SEEKFUNCTION, &HTTPRequestSenderCallbacks::Seek);
  SetOption(easy_.get(), CURLOPT_SEEKDATA, this);
  SetOption(easy_.get(), CURLOPT_HEADERFUNCTION, &HTTPRequestSenderCallbacks::Header);
  SetOption(easy_.get(), CURLOPT_HEADERDATA, this);
  SetOption(easy_.get(), CURLOPT_WRITEFUNCTION, &HTTPRequestSenderCallbacks::Write);
  SetOption(easy_.get(), CURLOPT_WRITEDATA, this);
  SetOption(easy_.get(), CURLOPT_SOCKOPTFUNCTION, &HTTPRequestSenderCallbacks::SocketOption);
  SetOption(easy_.get(), CURLOPT_SOCKOPTDATA, this);
  SetOption(easy_.get(), CURLOPT_OPENSOCKETFUNCTION, &HTTPRequestSenderCallbacks::OpenSocket);
  SetOption(easy_.get(), CURLOPT_OPENSOCKETDATA, this);
  SetOption(easy_.get(), CURLOPT_CLOSESOCKETFUNCTION, &HTTPRequestSenderCallbacks::CloseSocket);
  SetOption(easy_.get(), CURLOPT_CLOSESOCKETDATA, this);
  SetOption(easy_.get(), CURLOPT_SSL_CTX_FUNCTION, &HTTPRequestSenderCallbacks::SSLContext);
  SetOption(easy_.get(), CURLOPT_SSL_CTX_DATA, this);
  SetOption(easy_.get(), CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_DEFAULT));
  SetOption(easy_.get(), CURLOPT_ERRORBUFFER, errorBuffer_);
  SetOption(easy_.get(), CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
  SetOption(easy_.get(), CURLOPT_PROXYUSERPWD, ":");
  // HTTP/1.1 always: the back-channel and the header handling assume it, and libcurl would
  // otherwise negotiate HTTP/2 over TLS.
  SetOption(easy_.get(), CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Every connection builds its own certificate store: the SSL-context callback adds a request's
  // extra trusted certificate to it, which must not reach the next request.
  SetOption(easy_.get(), CURLOPT_CA_CACHE_TIMEOUT, 0L);
}

void HTTPRequestSender::SetProxyOptions() {
  const HTTPRequestOptions& options = *options_;
  // Always set, so that neither the environment's proxy variables nor the previous request decide.
  SetOption(easy_.get(), CURLOPT_PROXY, options.proxy.Text().StdString().c_str());
  SetOption(easy_.get(), CURLOPT_NOPROXY, options.noProxy.Text().StdString().c_str());
  SetOption(easy_.get(), CURLOPT_HTTPPROXYTUNNEL, options.proxyTunnel ? 1L : 0L);
  const long methods = options.proxy.IsEmpty()
                           ? static_cast<long>(CURLAUTH_ANY)
                           : ProxyAuthenticationMethods(options.proxyAuthMethods.Text());
  SetOption(easy_.get(), CURLOPT_PROXYAUTH, methods);
}

void HTTPRequestSender::RequestLine(UText<UTF8> method, UText<UTF8> url) {
  options_->interruptor->CheckForStop();
  NoteProgress();
  headerName_.clear();
  headerValue_.clear();
  RemoveFromMulti();
  curl_slist_free_all(headerList_);
  headerList_ = nullptr;
  windowBegin_ = windowEnd_ = nullptr;
  postFill_ = postPending_ = 0;
  uploaded_ = 0;
  uploadPaused_ = false;
  headersComplete_ = done_ = false;
  receivingPaused_ = false;
  defaultContentTypeWanted_ = true;
  statusLine_.clear();
  headerText_.clear();
  received_.clear();
  unread_ = 0;
  bodyLength_ = 0;
  dynamicThrottling_ = false;
  backChannelAsked_ = false;
  errorBuffer_[0] = 0;
  requestStart_ = lastLook_ = lastProgress_;
  deadline_ = options_->bounds.deadline > 0 ? options_->bounds.deadline : 0;
  answerBytes_ = movedIn_ = acknowledged_ = uploadedSeen_ = 0;
  answerTooLarge_ = false;
  answerBegun_ = false;
  answeredHeadBytes_ = 0;
  performed_ = false;
  stage_ = Stage::kOther;
  redirectFrom_.clear();
  refusedRedirect_.clear();
  refusedDial_.clear();
  refusedCertificate_ = RefusedServerCertificate();
  const DownloadThrottleOptions& throttle = options_->throttle;
  leastRateApplies_ = options_->bounds.leastBytesPerSecond != 0 &&
                      options_->bounds.leastRateWindow > 0 && throttle.bytesPerSecond == 0 &&
                      !throttle.dynamic.enabled;
  rate_ = LeastRateWindow(options_->bounds.leastBytesPerSecond, options_->bounds.leastRateWindow,
                          kRequestBodyCreditBytes);
  rate_.Begin(0);

  const HTTPRequestOptions& options = *options_;
  method_ = method.StdString();
  url_ = url.StdString();
  SetOption(easy_.get(), CURLOPT_URL, url_.c_str());
  SetOption(easy_.get(), CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  SetOption(easy_.get(), CURLOPT_UPLOAD, 0L);
  SetOption(easy_.get(), CURLOPT_NOBODY, 0L);
  if (method_ == "POST") {
    SetOption(easy_.get(), CURLOPT_POST, 1L);
  } else if (method_ == "PUT") {
    SetOption(easy_.get(), CURLOPT_UPLOAD, 1L);
  } else {
    SetOption(easy_.get(), CURLOPT_HTTPGET, 1L);
    if (method_ == "HEAD") {
      // An answer to HEAD has no body, whatever its Content-Length says.
      SetOption(easy_.get(), CURLOPT_NOBODY, 1L);
    } else if (method_ != "GET") {
      SetOption(easy_.get(), CURLOPT_CUSTOMREQUEST, method_.c_str());
    }
  }
  SetOption(easy_.get(), CURLOPT_USERAGENT, options.userAgent.Text().StdString().c_str());
  SetTextOption(easy_.get(), CURLOPT_USERNAME, options.credentials.userName.Text().StdString());
  SetTextOption(easy_.get(), CURLOPT_PASSWORD, options.credentials.password.Text().StdString());
  SetProxyOptions();
  JudgeProxiedHost();
  // A judged request dials every connection itself: none opened without its judge serves it.
  SetOption(easy_.get(), CURLOPT_FRESH_CONNECT, options.mayDial != nullptr ? 1L : 0L);
  SetOption(easy_.get(), CURLOPT_FORBID_REUSE, options.mayDial != nullptr ? 1L : 0L);
  SetTextOption(easy_.get(), CURLOPT_RANGE, options.range.Text().StdString());
  SetOption(easy_.get(), CURLOPT_ACCEPT_ENCODING, static_cast<const char*>(nullptr));
  const std::string protocols = options.allowedProtocols.Text().StdString();
  SetOption(easy_.get(), CURLOPT_PROTOCOLS_STR, protocols.c_str());
  SetOption(easy_.get(), CURLOPT_REDIR_PROTOCOLS_STR, protocols.c_str());
  if (options.caFile.has_value()) {
    SetOption(easy_.get(), CURLOPT_CAINFO, options.caFile->NativePath().begin());
    SetOption(easy_.get(), CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  } else {
    SetTextOption(easy_.get(), CURLOPT_CAINFO, defaultCAFile_);
    SetTextOption(easy_.get(), CURLOPT_CAPATH, defaultCAPath_);
  }
  SetOption(easy_.get(), CURLOPT_SSL_VERIFYPEER, options.verifyPeer ? 1L : 0L);
  // The host is checked by the SSL-context callback's verification: libcurl's own check would also
  // refuse a deployment's certificate that names no host.
  SetOption(easy_.get(), CURLOPT_SSL_VERIFYHOST, 0L);
  const std::int64_t connectMilliseconds =
      std::clamp<std::int64_t>(options.connectTimeout / 1000, 0, INT32_MAX);
  SetOption(easy_.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectMilliseconds));
  SetOption(easy_.get(), CURLOPT_FOLLOWLOCATION, options.followRedirects ? 1L : 0L);
  // A road held to its origin keeps its method and body on every redirect it follows.
  SetOption(easy_.get(), CURLOPT_MAXREDIRS,
            options.redirectsStayInOrigin ? kMostRedirectsInOrigin : kMostRedirects);
  SetOption(easy_.get(), CURLOPT_POSTREDIR,
            options.redirectsStayInOrigin ? static_cast<long>(CURL_REDIR_POST_ALL) : 0L);
  if (!options.keepConnection && !options.proxy.IsEmpty()) {
    AppendHeaderLine("Connection: close");
  }
  AppendHeaderLine("Expect:");
}

DataReceiver& HTTPRequestSender::Header(UText<UTF8> name) {
  options_->interruptor->CheckForStop();
  NoteProgress();
  headerName_ = name.StdString();
  headerValue_.clear();
  return headerValueLines_;
}

void HTTPRequestSender::EndHeader() {
  options_->interruptor->CheckForStop();
  NoteProgress();
  const UText<UTF8> name(headerName_);
  if (TextEqualsIgnoringCase(name, "Accept-Encoding")) {
    SetOption(easy_.get(), CURLOPT_ACCEPT_ENCODING, headerValue_.c_str());
    return;
  }
  if (TextEqualsIgnoringCase(name, "Content-Type")) {
    defaultContentTypeWanted_ = false;
  }
  AppendHeaderLine(headerName_ + ": " + headerValue_);
}

DataReceiver& HTTPRequestSender::Body(std::uint64_t length) {
  return Body(length, "application/octet-stream");
}

DataReceiver& HTTPRequestSender::Body(std::uint64_t length, UText<UTF8> contentType) {
  options_->interruptor->CheckForStop();
  NoteProgress();
  bodyLength_ = length;
  deadline_ = options_->bounds.DeadlineFor(length);
  const bool isPost = method_ == "POST";
  if ((isPost || method_ == "PUT") && defaultContentTypeWanted_) {
    if (length != 0) {
      AppendHeaderLine("Content-Type: " + contentType.StdString());
    } else if (isPost) {
      // libcurl would announce a form; an empty body has no type.
      AppendHeaderLine("Content-Type:");
    }
  }
  SetOption(easy_.get(), CURLOPT_HTTPHEADER, headerList_);
  SetOption(easy_.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
  SetOption(easy_.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
  CheckMulti(curl_multi_add_handle(multi_.get(), easy_.get()));
  registered_ = true;

  dynamicThrottling_ = options_->throttle.dynamic.enabled;
  if (dynamicThrottling_) {
    backChannelAsked_ = false;
    bodyReceived_ = 0;
    bodyStart_ = MonotonicMicroseconds();
    sendWindow_.position = sendBuffer_;
    sendFiller_.Attach(sendWindow_, copyFilter_);
    arrivalWriter_.Begin();
  }
  return bodyProgress_.emplace(requestBody_, *options_->progress, length);
}

void HTTPRequestSender::AppendHeaderLine(const std::string& line) {
  curl_slist* extended = curl_slist_append(headerList_, line.c_str());
  if (extended == nullptr) {
    throw curl::curl_slist_append_Failed();
  }
  headerList_ = extended;
}

void HTTPRequestSender::WriteBody(const char* begin, const char* end) {
  if (!(end > begin)) {
    return;
  }
  if (postBuffer_ == nullptr) {
    postBuffer_ =
        std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(postBufferBytes_, 1));
  }
  const std::size_t given = static_cast<std::size_t>(end - begin);
  const std::size_t kept = std::min(given, postBufferBytes_ - postFill_);
  std::memcpy(postBuffer_.get() + postFill_, begin, kept);
  postFill_ += kept;
  PumpUpload(postBuffer_.get() + postPending_, postBuffer_.get() + postFill_);
  postPending_ = postFill_;
  PumpUpload(begin + kept, end);
}

void HTTPRequestSender::PumpUpload(const char* begin, const char* end) {
  if (!(end > begin)) {
    return;
  }
  windowBegin_ = begin;
  windowEnd_ = end;
  if (uploadPaused_) {
    uploadPaused_ = false;
    CheckEasy(curl_easy_pause(easy_.get(), CURLPAUSE_CONT));
  }
  while (windowEnd_ > windowBegin_) {
    WaitOnCurlMulti();
    int running = 0;
    Perform(running);
    if (running == 0) {
      return;
    }
    CheckProgress();
    CheckRate();
  }
}

std::size_t HTTPRequestSender::OnRead(char* buffer, std::size_t room) {
  options_->interruptor->CheckForStop();
  NoteProgress();
  if (!(windowEnd_ > windowBegin_)) {
    if (uploaded_ < bodyLength_) {
      // The caller has not written the rest yet: the next write resumes the upload.
      uploadPaused_ = true;
      return CURL_READFUNC_PAUSE;
    }
    return 0;
  }
  const std::size_t count = std::min(room, static_cast<std::size_t>(windowEnd_ - windowBegin_));
  std::memcpy(buffer, windowBegin_, count);
  windowBegin_ += count;
  uploaded_ += count;
  return count;
}

bool HTTPRequestSender::OnSeek() {
  if (postPending_ == postBufferBytes_) {
    return false;
  }
  windowBegin_ = postBuffer_.get();
  windowEnd_ = postBuffer_.get() + postFill_;
  uploaded_ = 0;
  return true;
}

void HTTPRequestSender::OnSocketOption(int socket) {
  if (postPending_ == postBufferBytes_) {
    RaiseRequirementFailure(__FILE__, __LINE__, "false");
  }
  windowBegin_ = postBuffer_.get();
  windowEnd_ = postBuffer_.get() + postFill_;
  uploaded_ = 0;
  socket_ = socket;
  ackSocket_ = socket;
  ackSeen_ = 0;
}

bool HTTPRequestSender::MayDial(const sockaddr& address) {
  if (options_->mayDial == nullptr || !options_->proxy.IsEmpty()) {
    return true;
  }
  const IPAddress dialled = IPAddress::FromSocketAddress(address);
  if (options_->mayDial(dialled)) {
    return true;
  }
  refusedDial_ = IPAddress::Format(dialled).Text().StdString();
  return false;
}

void HTTPRequestSender::JudgeProxiedHost() {
  if (options_->mayDial == nullptr || options_->proxy.IsEmpty()) {
    return;
  }
  const std::string host = URLHost(url_);
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  for (const IPAddress& address : HostAddresses(UText<UTF8>(name))) {
    if (!options_->mayDial(address)) {
      throw DialRefused(UText<UTF8>(host), IPAddress::Format(address).Text());
    }
  }
}

void HTTPRequestSender::OnCloseSocket(int socket) noexcept {
  if (socket_ == socket) {
    socket_ = -1;
  }
}

std::int64_t HTTPRequestSender::RequestHeadBytes() const noexcept {
  long bytes = 0;
  return curl_easy_getinfo(easy_.get(), CURLINFO_REQUEST_SIZE, &bytes) == CURLE_OK ? bytes : 0;
}

void HTTPRequestSender::NoteAnswerComing() noexcept {
  if (!answerBegun_) {
    answerBegun_ = true;
    answeredHeadBytes_ = RequestHeadBytes();
    rate_.LimitCredit(0);
  }
}

bool HTTPRequestSender::OnHeaderLine(UText<UTF8> line) {
  options_->interruptor->CheckForStop();
  NoteProgress();
  NoteAnswerComing();
  movedIn_ += line.Length();
  if (StartsWithBytes(line, "HTTP/")) {
    statusLine_ = line.StdString();
    headerText_.clear();
    redirectFrom_.clear();
    redirectStatus_ = RedirectStatusCode(line);
    if (options_->followRedirects && redirectStatus_ != 0) {
      std::string from = InfoText(easy_.get(), CURLINFO_EFFECTIVE_URL);
      if (from.empty()) {
        from = url_;
      }
      if (options_->redirectsStayInOrigin || IsHTTPSURL(from)) {
        redirectFrom_ = std::move(from);
      }
    }
    return true;
  }
  headerText_.append(line.begin(), line.end());
  if (!redirectFrom_.empty()) {
    const std::optional<UText<UTF8>> location = LocationValue(line);
    if (location.has_value() && !location->IsEmpty()) {
      refusedRedirect_ = RedirectRefusal(redirectFrom_, *location,
                                         options_->redirectsStayInOrigin ? &url_ : nullptr);
      if (refusedRedirect_.empty() && options_->redirectsStayInOrigin) {
        refusedRedirect_ = ResendRefusal(*location);
      }
      return refusedRedirect_.empty();
    }
  }
  return true;
}

std::string HTTPRequestSender::ResendRefusal(UText<UTF8> location) const {
  const bool keepsMethod = method_ == "GET" || method_ == "HEAD" || method_ == "POST";
  if (redirectStatus_ == 303 && !keepsMethod) {
    return "the redirect to " + MaskedResourceURL(location).Text().StdString() +
           " would send the " + method_ + " as a GET without its body and was not followed";
  }
  if (bodyLength_ != 0 && postPending_ == postBufferBytes_) {
    return "the redirect to " + MaskedResourceURL(location).Text().StdString() +
           " needs the body again, which was sent past the post buffer of " +
           std::to_string(postBufferBytes_) + " bytes, and was not followed";
  }
  return std::string();
}

std::string RedirectRefusal(const std::string& from, UText<UTF8> location,
                            const std::string* originOf) {
  const std::string shown = MaskedResourceURL(location).Text().StdString();
  const CurlURL target = ParsedURL(from, location.StdString());
  if (target == nullptr) {
    return "the redirect to " + shown + " cannot be read and was not followed";
  }
  if (IsHTTPSURL(from) && Lowered(URLPart(target.get(), CURLUPART_SCHEME)) != "https") {
    return "the redirect from HTTPS to " + shown + " was not followed";
  }
  if (originOf != nullptr) {
    const CurlURL request = ParsedURL(*originOf);
    const std::string origin = request != nullptr ? OriginOf(request.get()) : std::string();
    if (origin.empty() || OriginOf(target.get()) != origin) {
      return "the redirect to " + shown + " leaves the origin " + origin + " and was not followed";
    }
  }
  return std::string();
}

HTTPRequestSender::BodyBlock HTTPRequestSender::OnBodyData(const char* begin, const char* end) {
  options_->interruptor->CheckForStop();
  NoteProgress();
  NoteAnswerComing();
  if (received_.size() - unread_ >= kMostHeldBytes) {
    receivingPaused_ = true;
    return BodyBlock::kPaused;
  }
  const std::uint64_t length = static_cast<std::uint64_t>(end - begin);
  if (length > options_->bounds.answerLimitBytes -
                   std::min(answerBytes_, options_->bounds.answerLimitBytes)) {
    answerTooLarge_ = true;
    return BodyBlock::kRefused;
  }
  answerBytes_ += length;
  movedIn_ += length;
  if (!headersComplete_ && dynamicThrottling_) {
    backChannelAsked_ = headerText_.find("x-vyd-sendbackchannel: 1") != std::string::npos &&
                        IsBackChannelConnection();
  }
  headersComplete_ = true;
  if (dynamicThrottling_ && backChannelAsked_) {
    const std::int64_t elapsed = MonotonicMicroseconds() - bodyStart_;
    arrivalWriter_.Arrival(bodyReceived_, length, static_cast<std::uint32_t>(elapsed), 0);
    bodyReceived_ += length;
    SendBackChannel();
  }
  if (unread_ != 0) {
    received_.erase(0, unread_);
    unread_ = 0;
  }
  received_.append(begin, end);
  return BodyBlock::kTaken;
}

void HTTPRequestSender::ResumeReceiving() {
  receivingPaused_ = false;
  received_.erase(0, unread_);
  unread_ = 0;
  // The blocks libcurl held are delivered within the call, and one may pass the answer's limit:
  // the transfer is then over, and the read that reaches that block raises.
  const CURLcode resumed = curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
  if (resumed != CURLE_OK) {
    if (!answerTooLarge_) {
      throw curl::Error(resumed, UText<UTF8>(errorBuffer_));
    }
    done_ = true;
  }
}

// A plain HTTP connection to the server itself, or a tunnel through the proxy to it: the only
// connections where bytes written on the socket reach the server as they are.
bool HTTPRequestSender::IsBackChannelConnection() {
  if (!options_->proxy.IsEmpty() && !options_->proxyTunnel) {
    return false;
  }
  return TextEqualsIgnoringCase(InfoText(easy_.get(), CURLINFO_SCHEME), "http") && socket_ >= 0;
}

void HTTPRequestSender::SendBackChannel() {
  ConstByteRange pending(sendBuffer_, sendWindow_.position);
  SocketSend(socket_, pending, 0);
  const std::size_t left = pending.Length();
  std::memmove(sendBuffer_, pending.begin, left);
  sendWindow_.position = sendBuffer_ + left;
}

void HTTPRequestSender::OnSSLContext(void* context) {
  const HTTPRequestOptions& options = *options_;
  std::string url = InfoText(easy_.get(), CURLINFO_EFFECTIVE_URL);
  if (url.empty()) {
    url = url_;
  }
  const URLInfo effective{UText<UTF8>(url)};
  ClientTLSSettings settings;
  settings.clientCertificate = options.clientCertificate;
  settings.clientChainCertificate = options.clientChainCertificate;
  settings.clientPrivateKey = options.clientPrivateKey;
  settings.extraTrustedCertificate = options.extraTrustedCertificate;
  settings.verifyFunction = options.verifyFunction;
  settings.verifyArgument = options.verifyArgument;
  settings.verifyPeer = options.verifyPeer;
  settings.verifyHost = options.verifyHost;
  settings.parentURL = options.parentURL.Text();
  settings.isCurrentParent = options.isCurrentParent;
  settings.tls12Only = options.tls12Only;
  settings.host = effective.Host();
  settings.refusal = &refusedCertificate_;
  ConfigureClientTLSContext(static_cast<SSL_CTX*>(context), settings);
}

void HTTPRequestSender::NoteProgress() { lastProgress_ = MonotonicMicroseconds(); }

HTTPRequestSender::Stage HTTPRequestSender::CurrentStage() noexcept {
  if (!performed_) {
    // libcurl still counts the previous transfer's heads.
    return Stage::kOther;
  }
  const std::int64_t headBytes = RequestHeadBytes();
  if (answerBegun_) {
    if (headBytes <= answeredHeadBytes_) {
      return Stage::kAnswering;
    }
    // A request went out after the answer began (a redirect followed): its answer is to come,
    // and the server's bursts of acknowledgement are its credit again.
    answerBegun_ = false;
    rate_.LimitCredit(kRequestBodyCreditBytes);
  }
  if (socket_ < 0 || headBytes <= answeredHeadBytes_) {
    // Connecting, or the head is still to go.
    return Stage::kOther;
  }
  const std::optional<std::uint64_t> held = SocketBytesUnacknowledged(socket_);
  if (uploaded_ < bodyLength_ || held.value_or(0) != 0) {
    return Stage::kTakingRequest;
  }
  return held.has_value() ? Stage::kServerWork : Stage::kOther;
}

bool HTTPRequestSender::IsInactivityJudged() const noexcept {
  if (options_->inactivityTimeout == 0) {
    return false;
  }
  switch (stage_) {
    case Stage::kTakingRequest:
      // The least rate judges how the server takes the request: its kernel acknowledges in bursts
      // that may lie further apart than the inactivity time-out.
      return !leastRateApplies_;
    case Stage::kServerWork:
      return deadline_ == 0 || options_->bounds.silentWorkTimesOut;
    default:
      return true;
  }
}

bool HTTPRequestSender::IsRateCounted() const noexcept {
  // While the server works on the whole request it took, it owes no bytes, as long as another
  // bound holds that work.
  return leastRateApplies_ &&
         !(stage_ == Stage::kServerWork && (deadline_ > 0 || options_->inactivityTimeout != 0));
}

void HTTPRequestSender::CheckProgress() {
  options_->interruptor->CheckForStop();
  stage_ = CurrentStage();
  const std::int64_t now = MonotonicMicroseconds();
  if (IsInactivityJudged() && now - lastProgress_ > options_->inactivityTimeout) {
    if (stage_ == Stage::kServerWork) {
      throw SilentServer(options_->inactivityTimeout);
    }
    throw curl::Error(CURLE_OPERATION_TIMEDOUT, UText<UTF8>());
  }
  const std::int64_t deadline = deadline_;
  if (deadline > 0 && now - requestStart_ > deadline) {
    throw DeadlinePassed(deadline);
  }
}

void HTTPRequestSender::CheckRate() {
  if (!leastRateApplies_) {
    return;
  }
  const std::int64_t now = MonotonicMicroseconds();
  if (IsRateCounted()) {
    rate_.Count(now - lastLook_);
  }
  lastLook_ = now;
  NoteAcknowledged();
  const std::uint64_t moved = movedIn_ + acknowledged_;
  const std::uint64_t inWindow = rate_.MovedSince(moved);
  // A window is judged by what it had to bring, however long the caller kept the sender waiting.
  if (!rate_.Judge(moved)) {
    throw LeastRateMissed(inWindow, rate_);
  }
}

void HTTPRequestSender::NoteAcknowledged() {
  const std::optional<std::uint64_t> acknowledged =
      socket_ >= 0 ? SocketBytesAcknowledged(socket_) : std::nullopt;
  if (!acknowledged) {
    // No socket to ask (a connection whose socket libcurl did not announce as its last): what
    // libcurl took of the body stands in for it.
    acknowledged_ += uploaded_ > uploadedSeen_ ? uploaded_ - uploadedSeen_ : 0;
    uploadedSeen_ = uploaded_;
    return;
  }
  uploadedSeen_ = uploaded_;
  if (socket_ != ackSocket_) {
    // A connection kept from an earlier request: what it acknowledged before is not this one's.
    ackSocket_ = socket_;
    ackSeen_ = *acknowledged;
  }
  if (*acknowledged > ackSeen_) {
    acknowledged_ += *acknowledged - ackSeen_;
    // The server took bytes of the request.
    NoteProgress();
  }
  ackSeen_ = *acknowledged;
}

std::int64_t HTTPRequestSender::TimeToNextCheck() const {
  const std::int64_t now = MonotonicMicroseconds();
  std::int64_t left = INT64_MAX;
  if (IsInactivityJudged()) {
    left = std::min(left, lastProgress_ + options_->inactivityTimeout - now);
  }
  if (deadline_ > 0) {
    left = std::min(left, requestStart_ + deadline_ - now);
  }
  if (IsRateCounted()) {
    left = std::min(left, lastLook_ + rate_.Left() - now);
  }
  return left;
}

void HTTPRequestSender::WaitOnCurlMulti() {
  long timeout = -1;
  CheckMulti(curl_multi_timeout(multi_.get(), &timeout));
  if (timeout == 0) {
    return;
  }
  // The interruptor cannot wake the wait, so a stop is looked for at least this often: a parent
  // that holds a request silent must not hold the relay's stop for long.
  constexpr long kStopLookMilliseconds = 250;
  if (timeout < 0 || timeout > kStopLookMilliseconds) {
    timeout = kStopLookMilliseconds;
  }
  // Wake up right after the next bound falls due, so that a silent or slow peer is noticed in
  // time.
  const std::int64_t left = TimeToNextCheck();
  if (left != INT64_MAX) {
    timeout = static_cast<long>(std::clamp<std::int64_t>(left / 1000 + 1, 1, timeout));
  }
  int ready = 0;
  CheckMulti(curl_multi_wait(multi_.get(), nullptr, 0, static_cast<int>(timeout), &ready));
}

void HTTPRequestSender::Perform(int& running) {
  performed_ = true;
  CURLMcode code;
  do {
    code = curl_multi_perform(multi_.get(), &running);
  } while (code == CURLM_CALL_MULTI_PERFORM);
  CheckMulti(code);
}

void HTTPRequestSender::Step() {
  CheckProgress();
  WaitOnCurlMulti();
  int running = 0;
  Perform(running);
  if (running != 0 || done_) {
    if (running != 0) {
      CheckRate();
    }
    return;
  }
  done_ = true;
  int queued = 0;
  const CURLMsg* message = curl_multi_info_read(multi_.get(), &queued);
  if (message == nullptr) {
    throw curl::multi_info_read_Failed();
  }
  if (dynamicThrottling_) {
    arrivalWriter_.End();
    dynamicThrottling_ = false;
  }
  if (message->msg == CURLMSG_DONE && message->data.result != CURLE_OK) {
    if (answerTooLarge_) {
      // Raised by the read that reaches the refused block, so that the caller has the head and
      // every block before it first.
      return;
    }
    if (!refusedRedirect_.empty()) {
      throw curl::Error(CURLE_UNSUPPORTED_PROTOCOL, UText<UTF8>(refusedRedirect_));
    }
    if (!refusedDial_.empty() && message->data.result == CURLE_COULDNT_CONNECT) {
      // The URL last dialled: a redirect's, where one led on.
      throw DialRefused(UText<UTF8>(URLHost(InfoText(easy_.get(), CURLINFO_EFFECTIVE_URL))),
                        UText<UTF8>(refusedDial_));
    }
    throw curl::Error(message->data.result, UText<UTF8>(errorBuffer_));
  }
}

void HTTPRequestSender::AwaitHead() {
  while (!headersComplete_ && !done_) {
    Step();
  }
}

std::int32_t HTTPRequestSender::StatusCode() {
  AwaitHead();
  return static_cast<std::int32_t>(ParseHTTPStatusCode(statusLine_));
}

UText<UTF8> HTTPRequestSender::StatusReason() {
  AwaitHead();
  return ParseHTTPStatusReason(statusLine_);
}

UText<UTF8> HTTPRequestSender::HeaderText() {
  AwaitHead();
  return UText<UTF8>(headerText_);
}

void HTTPRequestSender::Read(MutableByteRange& range) {
  // Waits only while nothing is at hand: a large range takes what has arrived, so the body reaches
  // its receiver in large blocks as fast as it comes and never later than it would in small ones.
  while (unread_ == received_.size() && !done_) {
    if (receivingPaused_) {
      ResumeReceiving();
    } else {
      Step();
    }
  }
  if (unread_ == received_.size() && answerTooLarge_) {
    throw HTTPAnswerTooLarge(UText<UTF8>(url_), options_->bounds.answerLimitBytes);
  }
  const std::size_t count = std::min(range.Length(), received_.size() - unread_);
  std::memcpy(range.position, received_.data() + unread_, count);
  range.position += count;
  unread_ += count;
}

void HTTPRequestSender::RemoveFromMulti() {
  if (registered_) {
    registered_ = false;
    CheckMulti(curl_multi_remove_handle(multi_.get(), easy_.get()));
  }
}
