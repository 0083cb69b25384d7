#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Shared/Portable/Vantreel/Data/ArrivalTimeWriter.h"
#include "Shared/Portable/Vantreel/Data/BufferFiller.h"
#include "Shared/Portable/Vantreel/Data/DataFilter.h"
#include "Shared/Portable/Vantreel/Data/DataReader.h"
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Data/HeaderLineWriter.h"
#include "Shared/Portable/Vantreel/Data/LineFlattener.h"
#include "Shared/Portable/Vantreel/Data/LineMaker.h"
#include "Shared/Portable/Vantreel/Data/ProgressMakingDataReceiver.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequestOptions.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPRequestReceiver.h"
#include "Shared/Portable/Vantreel/HTTP/HTTPResponseReader.h"
#include "Shared/Portable/Vantreel/HTTP/LeastRateWindow.h"

// libcurl's handle types, as its headers declare them.
typedef void CURL;
typedef void CURLM;
struct curl_slist;
struct sockaddr;

// The one object through which the relay makes an HTTP or HTTPS request as a client: one libcurl
// easy handle in a multi handle of its own, driven on the caller's thread only as far as each call
// needs. The caller writes the request into it (HTTPRequestReceiver: RequestLine; Header, value,
// EndHeader for each field; Body with the body bytes; End), then reads the answer out of it
// (HTTPResponseReader: StatusCode and StatusReason, HeaderText, the body through BodyReader until
// it is at its end). RequestLine may start a further request on the same sender, which libcurl may
// send on the connection it kept open; every setting of a request is set anew, so nothing of the
// previous request (range, credentials, proxy, encoding) carries over.
//
// What a request carries: HTTP/1.1 (the TLS client offers only "http/1.1"); the options' user
// agent; no "Expect"; a POST or PUT body without a caller's "Content-Type" goes as
// "application/octet-stream", an empty POST with no Content-Type at all; a header value with line
// breaks is folded into continuation lines starting with a TAB; "Accept-Encoding" is not sent as a
// field but asks libcurl to ask for and decode that encoding; "Connection: close" when a proxy is
// used without keeping the connection. Redirects are followed (at most 20) when the options say so,
// only to the allowed schemes, from an HTTPS URL only to HTTPS; with redirectsStayInOrigin only
// within the request URL's origin, at most 5, each with the request's method and body (a POST
// stays a POST with its body on 301, 302 and 303 too). The "Location" (its field name in any
// letter case) is resolved as libcurl resolves the one it follows, and one that may not be
// followed ends the transfer at that line, before anything is sent there, with curl::Error 1 "...
// the redirect from HTTPS to {location} was not followed", "... the redirect to {location} leaves
// the origin {scheme}://{host}:{port} and was not followed" or, for one libcurl cannot read, "...
// the redirect to {location} cannot be read and was not followed" (the location as sent, without
// its query, its password masked); held to its origin, also "... the redirect to {location} would
// send the {method} as a GET without its body and was not followed" (a 303 to a request that is
// not GET, HEAD or POST) and "... the redirect to {location} needs the body again, which was sent
// past the post buffer of {n} bytes, and was not followed": what was sent beyond the post buffer
// is gone, and the body read anew from its start is the caller's to send, in a request of its
// own. One redirect more than a request may follow fails it with curl::Error 47. Outgoing HTTPS
// is verified as the options say (ClientTLSContext.h). Every socket is opened here (close-on-exec):
// with the options' judge (mayDial) each address is judged before it is dialled, and a request
// whose connection failed after a refusal raises DialRefused (HTTPRequestOptions.h).
//
// Body: the first post-buffer bytes (the setting "HTTPRequestSender" "PostBuffer" "Bytes", default
// 1,048,576) are kept so that libcurl can send the body again (a redirect, an authentication round,
// a new connection); the rest passes to libcurl from the caller's memory. Once the post buffer is
// full the body cannot be sent again, and a transfer that needs it to fails with curl::Error. The
// post buffer is made with the first body written: a sender that never sends one (a download's
// GETs, one a job) holds none.
//
// Answer: after redirects, interim answers and a proxy's answer to CONNECT only the last answer's
// status and fields remain. The body is read in pieces that fill the caller's range unless the
// transfer ends first. The sender holds at most kMostHeldBytes of body that the caller has not read
// (and one block of libcurl's): past that it pauses the transfer until the caller has read what it
// holds, so a fast peer and a slow reader cost no more memory than a slow peer.
//
// Back-channel: when dynamic throttling is enabled and the server's answer carries
// "x-vyd-sendbackchannel: 1", the client writes on the connection, while the body arrives, one byte
// 0x00 and then per piece of body an 8-byte record of its length and its arrival time in
// microseconds since the request body began (both 32-bit, big-endian). Only on a plain HTTP
// connection straight to the server (no proxy, or a CONNECT tunnel through it): on TLS or through a
// proxy without a tunnel nothing is ever written, whatever the server asks.
//
// Bounds (HTTPRequestOptions.h), on every request whoever sends it: the answer limit counts the
// body bytes libcurl delivers (decoded), and the block that would pass it is refused before it is
// kept or read: the transfer ends, and the body read that reaches that block raises
// HTTPAnswerTooLarge; the head and the blocks before it are read as usual first, so the caller
// judges them as it would any answer. The least rate (LeastRateWindow.h) counts what the server
// moved: the answer's bytes as they arrive and the request's as the server's kernel acknowledged
// them (SocketBytesAcknowledged), not as libcurl took them, so that a slow server is judged by what
// it takes once the socket's buffers are full. It is judged at the end of each window, after the
// transfer was driven, so bytes that waited in the socket while the caller was busy count; a window
// that moved too little ends the transfer with code 28 and a text that says what it moved. A
// server's kernel acknowledges in bursts (a minute or more apart for one that reads just above the
// least rate), so until the answer begins, what the server took beyond a window's need is carried
// into the next windows (kRequestBodyCreditBytes at most), and the inactivity time-out does not
// run while bytes of the request wait for the server (it still does for a request whose least
// rate is waived). Once the request went whole and the server acknowledged all of it, the time
// until its answer begins is the server's work: the deadline bounds it, or without one the
// inactivity time-out (both where the bounds ask it, AnswerBounds::silentWorkTimesOut: a server
// that sends nothing is then left at the inactivity time-out, and the deadline bounds one that
// sends), and no least rate counts it (unless neither is set). Before its head went
// (connecting, TLS) every bound runs. The deadline, when set (with the body's time when the
// options ask it), is checked at every step as the inactivity time-out is: code 28 with a text
// that names it. The waits wake for each of them in time.
//
// Failures: a transfer that fails is curl::Error with libcurl's code and the relay's texts
// (CurlErrorTexts.h); no progress for longer than the inactivity time-out is code 28 "HTTP Error
// 28: Timeout was reached", with ": the server took the request and sent no answer for {ms} ms"
// while the server worked on the whole request; HTTP statuses are answers, not failures. The
// options' interruptor is checked at every step: its StopRequest reaches the caller as itself, or,
// raised inside one of libcurl's callbacks, ends the transfer as libcurl's abort (curl::Error 23 or
// 42). An unusable proxy authentication list raises RequirementFailure "(filteredAuth !=
// CURLAUTH_NONE)" from RequestLine before anything is sent. curl::easy_init_Failed,
// curl::multi_init_Failed, curl::multi_info_read_Failed and curl::curl_slist_append_Failed for the
// library's own failures.
//
// Ownership: the options are borrowed and must outlive the sender (SetOptions replaces them between
// requests); the sender owns its handles, which close any open connection when it goes.
// Threads: one thread at a time; it starts none and has no lock.
class HTTPRequestSender : public HTTPRequestReceiver, public HTTPResponseReader {
 public:
  explicit HTTPRequestSender(const HTTPRequestOptions& options);
  ~HTTPRequestSender() override;
  HTTPRequestSender(const HTTPRequestSender&) = delete;
  HTTPRequestSender& operator=(const HTTPRequestSender&) = delete;

  // The options of the next request (not during one).
  void SetOptions(const HTTPRequestOptions& options) noexcept { options_ = &options; }

  // The request.
  void RequestLine(UText<UTF8> method, UText<UTF8> url) override;
  DataReceiver& Header(UText<UTF8> name) override;
  void EndHeader() override;
  DataReceiver& Body(std::uint64_t length) override;
  DataReceiver& Body(std::uint64_t length, UText<UTF8> contentType) override;
  void End() override {}

  // The answer.
  std::int32_t StatusCode() override;
  UText<UTF8> StatusReason() override;
  UText<UTF8> HeaderText() override;
  DataReader& BodyReader() override { return bodyReader_; }

  // What the verification of the server's certificate refused during the current request (empty
  // when nothing was refused; set anew by RequestLine).
  const RefusedServerCertificate& RefusedCertificate() const noexcept {
    return refusedCertificate_;
  }

 private:
  // The body receiver face: Write hands the bytes to the transfer.
  class RequestBody : public DataReceiver {
   public:
    explicit RequestBody(HTTPRequestSender& sender) noexcept : sender_(sender) {}
    void Begin() override {}
    void Write(const char* begin, const char* end) override { sender_.WriteBody(begin, end); }
    void End() override {}

   private:
    HTTPRequestSender& sender_;
  };
  // The response body reader face.
  class ResponseBody : public DataReader {
   public:
    explicit ResponseBody(HTTPRequestSender& sender) noexcept : sender_(sender) {}
    void Rewind() override {}
    bool AtEnd() override { return sender_.IsAtEnd(); }
    void ReadSome(MutableByteRange& range) override { sender_.Read(range); }

   private:
    HTTPRequestSender& sender_;
  };

  // libcurl's callbacks (HTTPRequestSender.cpp), which call the operations below; none lets an
  // exception through.
  friend struct HTTPRequestSenderCallbacks;

  // Frees a handle; the holders below call them.
  struct EasyCleanup {
    void operator()(CURL* easy) const noexcept;
  };
  struct MultiCleanup {
    void operator()(CURLM* multi) const noexcept;
  };

  void SetFixedOptions();
  void SetProxyOptions();
  void AppendHeaderLine(const std::string& line);
  void WriteBody(const char* begin, const char* end);
  void PumpUpload(const char* begin, const char* end);
  std::size_t OnRead(char* buffer, std::size_t room);
  bool OnSeek();
  void OnSocketOption(int socket);
  void OnCloseSocket(int socket) noexcept;
  // Whether a connection may dial the address (HTTPRequestOptions::mayDial); a refusal is kept
  // for the request's failure.
  bool MayDial(const sockaddr& address);
  // Through a proxy, judges the addresses of the URL's host before the request: raises
  // DialRefused for one the judge refuses.
  void JudgeProxiedHost();
  // Keeps the line of the answer's head; false refuses it, ending the transfer: the "Location" of a
  // redirect that may not be followed.
  bool OnHeaderLine(UText<UTF8> line);
  // Why a redirect of a request held to its origin, to `location`, cannot be followed as the
  // request went: it would turn the request into a GET without its body, or it needs the body
  // again when the post buffer no longer holds all that was sent; empty when it can.
  std::string ResendRefusal(UText<UTF8> location) const;
  // The bytes of request heads that libcurl sent in this transfer, redirects' included, once it
  // was performed (0 until the first head went).
  std::int64_t RequestHeadBytes() const noexcept;
  // A byte of an answer came: the least rate carries no credit over from here on.
  void NoteAnswerComing() noexcept;
  // What the write callback answers libcurl.
  enum class BodyBlock { kTaken, kPaused, kRefused };
  // Takes the block; pauses the transfer, keeping nothing of it, while the caller has not read
  // kMostHeldBytes; refuses it, keeping nothing, when it would take the answer past its limit.
  BodyBlock OnBodyData(const char* begin, const char* end);
  // Lets a transfer paused for the caller's reading go on; libcurl may deliver the block it held
  // at once.
  void ResumeReceiving();
  void OnSSLContext(void* context);
  void SendBackChannel();
  bool IsBackChannelConnection();

  // Where the request stands, which decides the bounds that run: the server answering (a byte of
  // an answer came since a request's head last went out); the server taking the request (its head
  // went, and body that libcurl has still to take or bytes on the socket the server has not
  // acknowledged wait); the server at work (the request went whole and the server acknowledged
  // all of it, nothing answered yet); or before the head went (connecting, TLS).
  enum class Stage { kOther, kTakingRequest, kServerWork, kAnswering };
  Stage CurrentStage() noexcept;
  // Whether the inactivity time-out runs, and the least rate counts time, at the stage last seen.
  bool IsInactivityJudged() const noexcept;
  bool IsRateCounted() const noexcept;
  // Interruptor, inactivity and deadline; notes the stage.
  void CheckProgress();
  void NoteProgress();
  // The least rate, at the end of each window.
  void CheckRate();
  // Adds what the server acknowledged on the transfer's socket since the last look.
  void NoteAcknowledged();
  // The microseconds until the earliest of the inactivity time-out, the window's end and the
  // deadline; INT64_MAX without any.
  std::int64_t TimeToNextCheck() const;
  void WaitOnCurlMulti();
  // One step of the transfer while reading: check, wait, perform, and the end of the transfer.
  void Step();
  void Perform(int& running);
  // Copies what has arrived, up to the range's end, after stepping the transfer while nothing has.
  void Read(MutableByteRange& range);
  bool IsAtEnd() const noexcept {
    return done_ && unread_ == received_.size() && !answerTooLarge_;
  }
  void AwaitHead();
  void RemoveFromMulti();

  static constexpr std::size_t kErrorBufferBytes = 256;  // CURL_ERROR_SIZE
  static constexpr std::size_t kSendBufferBytes = 1024;
  static constexpr std::size_t kMostHeldBytes = 64 * 1024;
  // The redirects a request follows; one more fails it with code 47.
  static constexpr long kMostRedirects = 20;
  static constexpr long kMostRedirectsInOrigin = 5;

  const HTTPRequestOptions* options_;
  // The easy handle goes before the multi handle it was part of.
  std::unique_ptr<CURLM, MultiCleanup> multi_;
  std::unique_ptr<CURL, EasyCleanup> easy_;
  bool registered_ = false;
  curl_slist* headerList_ = nullptr;
  std::string method_;
  std::string url_;
  std::string defaultCAFile_;
  std::string defaultCAPath_;
  bool defaultContentTypeWanted_ = true;

  // The header being written and its value pipeline: LineMaker, folding, CR LF.
  std::string headerName_;
  std::string headerValue_;
  StringReceiver headerValueText_{headerValue_};
  LineFlattener headerValueFlattener_{headerValueText_, "\r\n"};
  HeaderLineWriter headerValueFolder_{headerValueFlattener_};
  LineMaker headerValueLines_{headerValueFolder_};

  // The body: the post buffer [postBuffer_, + postBufferBytes_) once a body was written (none
  // before), filled to postFill_, handed to libcurl up to postPending_; the upload window libcurl
  // reads next; the body's length and the bytes libcurl has read of it since it last started
  // sending it.
  std::unique_ptr<char[]> postBuffer_;
  std::size_t postBufferBytes_ = 0;
  std::size_t postFill_ = 0;
  std::size_t postPending_ = 0;
  const char* windowBegin_ = nullptr;
  const char* windowEnd_ = nullptr;
  bool uploadPaused_ = false;
  std::uint64_t bodyLength_ = 0;
  std::uint64_t uploaded_ = 0;
  RequestBody requestBody_{*this};
  std::optional<ProgressMakingDataReceiver> bodyProgress_;

  // The answer. While the head read is a redirect to be followed that must be judged (from an
  // HTTPS URL, or one that must stay in its origin), the URL it comes from; its status (0: the
  // head is no redirect); the refusal's text.
  std::string redirectFrom_;
  int redirectStatus_ = 0;
  std::string refusedRedirect_;
  // The last address the request's judge refused to dial (empty: none).
  std::string refusedDial_;
  // Written by the verification of each new connection's server (ClientTLSContext.h).
  RefusedServerCertificate refusedCertificate_;
  bool headersComplete_ = false;
  bool done_ = false;
  bool receivingPaused_ = false;
  std::string statusLine_;
  std::string headerText_;
  std::string received_;
  std::size_t unread_ = 0;
  ResponseBody bodyReader_{*this};
  char errorBuffer_[kErrorBufferBytes] = {};

  // The back-channel: its writer fills the send buffer through the filler.
  bool dynamicThrottling_ = false;
  bool backChannelAsked_ = false;
  std::int64_t bodyStart_ = 0;
  std::uint64_t bodyReceived_ = 0;
  char sendBuffer_[kSendBufferBytes];
  MutableByteRange sendWindow_{sendBuffer_, sendBuffer_ + kSendBufferBytes};
  DataFilter copyFilter_;
  BufferFiller sendFiller_;
  ArrivalTimeWriter arrivalWriter_{sendFiller_};
  int socket_ = -1;

  std::int64_t lastProgress_ = 0;

  // The bounds of the request: its start, the answer body's bytes so far and whether a block was
  // refused, the least rate's window with the time of its last look and whether it applies.
  std::int64_t requestStart_ = 0;
  // The options' deadline with the body's time (0: none).
  std::int64_t deadline_ = 0;
  std::uint64_t answerBytes_ = 0;
  bool answerTooLarge_ = false;
  // Whether a byte of an answer came, and RequestHeadBytes() then: a head sent since is the next
  // request's, whose answer is to come; the stage last seen.
  bool answerBegun_ = false;
  std::int64_t answeredHeadBytes_ = 0;
  // Whether the transfer was performed yet: before, libcurl's counts are the previous one's.
  bool performed_ = false;
  Stage stage_ = Stage::kOther;
  bool leastRateApplies_ = false;
  LeastRateWindow rate_{kDefaultLeastBytesPerSecond, kDefaultLeastRateWindow};
  std::int64_t lastLook_ = 0;
  // What the server moved for the least rate: the bytes of the answer received (head and body)
  // and of what it acknowledged of the request (head and body, as the socket went), the latter
  // counted on the socket last seen from the count last seen there (0 for a socket that libcurl
  // opened for this sender), or, without a socket, from the body bytes libcurl took.
  std::uint64_t movedIn_ = 0;
  std::uint64_t acknowledged_ = 0;
  int ackSocket_ = -1;
  std::uint64_t ackSeen_ = 0;
  std::uint64_t uploadedSeen_ = 0;
};

// Why a redirect from the URL `from` to `location` (a "Location" value as sent, blanks trimmed)
// may not be followed, as the text of the sender's curl::Error, or empty when it may: the location
// resolved against `from` as libcurl resolves the one it follows must be readable, stay on HTTPS
// when `from` is HTTPS, and, when `originOf` is given, have the origin (scheme, host and port, the
// scheme's port when it names none, ASCII case ignored) of that URL. The location is shown
// without its query and with its password masked. Raises only for allocation.
std::string RedirectRefusal(const std::string& from, UText<UTF8> location,
                            const std::string* originOf);

// The proxy authentication methods that a request allows, as libcurl's bits, from a comma list of
// "basic" (1), "digest" (2), "negotiate" (4), "ntlm" (8) and "digest_ie" (16) (pieces trimmed,
// ASCII case ignored, other names ignored); an empty list allows every method but "digest_ie"
// (-17). FIPS mode drops both digest methods. Raises RequirementFailure "(filteredAuth !=
// CURLAUTH_NONE)" when nothing is left.
long ProxyAuthenticationMethods(UText<UTF8> list);
