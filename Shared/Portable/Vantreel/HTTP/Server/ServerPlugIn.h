#pragma once
#include <atomic>
#include <vector>

#include "Shared/Portable/Vantreel/Data/SharingPtr.h"
#include "Shared/Portable/Vantreel/HTTP/Server/FailureAnswerTable.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPRequestParameters.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

class HTTPResponse;
class HTTPServerConfiguration;
class ResponseSenderSet;
class ThreadGroup;

// What the server routes a request to: a plug-in registered under its URL paths (PlugInRegistry),
// the first of which is its name. Two kinds answer: HTTPPlugIn runs each request on a thread of
// its own with the request's interface; PumpPlugIn answers on the pump thread through the
// senders. Each carries its FailureAnswerTable, filled by its constructor.
// Ownership: owned by the registry, which outlives the server and its request threads.
// Threads: HandleConnection runs on the server's pump thread.
class ServerPlugIn {
 public:
  // Takes the name (a path without a leading "/") as the first path.
  explicit ServerPlugIn(UText<UTF8> name);
  virtual ~ServerPlugIn() = default;
  ServerPlugIn(const ServerPlugIn&) = delete;
  ServerPlugIn& operator=(const ServerPlugIn&) = delete;

  // Takes a request that the server routed here, on the pump thread; answers go out through the
  // senders. Must not block: every connection waits on it. A failure that leaves it reaches the
  // server, which closes the connection without an answer.
  virtual void HandleConnection(const SharingPtr<HTTPRequestParameters>& request,
                                ResponseSenderSet& senders, const std::atomic<bool>& stopped,
                                const HTTPServerConfiguration& configuration,
                                ThreadGroup& threads) = 0;
  // Whether a relay that authenticates its clients lets only clients with a verified certificate
  // reach the plug-in, and only registered computers among them.
  virtual bool RequiresAuthentication() const { return true; }
  virtual bool RequiresRegisteredComputer() const { return true; }
  // Whether the plug-in is given HEAD requests, which it must answer as the GET without the body;
  // the server answers a HEAD to any other plug-in with 501.
  virtual bool AnswersHEAD() const { return false; }
  // Whether the body the request declares (DeclaredBodyBytes, its "Content-Length" as read with
  // the head) is longer than the plug-in takes, judged from its head alone: the server answers such a head with BodyTooLargeAnswer before it
  // reads any byte of the body (and before it tells a client that waits for it to send the body),
  // then closes the connection. Asked on the pump thread, only of heads that declare a body; must
  // not block. Base: IsBodyOverServerLimit.
  virtual bool IsBodyTooLarge(const HTTPRequestParameters& request) const;
  // The answer to such a head. Base: MakeBodyTooLargeAnswer.
  virtual HTTPResponse BodyTooLargeAnswer() const;

  // The request declares a body longer than the server's body size limit
  // (HTTPServerBodySizeLimit.h, read at every call): the rule of the requests that no plug-in
  // bounds otherwise, the static files' included.
  static bool IsBodyOverServerLimit(const HTTPRequestParameters& request);
  // 413 with the text of HTTPBodySizeLimitReached ("The request cannot be fulfilled because the
  // maximum size for the HTTP body has been reached."), as text with the agent status header.
  static HTTPResponse MakeBodyTooLargeAnswer();

  // One more path under which the plug-in is registered.
  void AddPath(UText<UTF8> path);
  // The request's path is one of the plug-in's paths itself, as the routes compare them
  // (PlugInRegistry::Key: "/Masthead" is "masthead"), not a path that the routes bring here from
  // below one: a further segment ("masthead/x"), a "/" after it (and so "/." or "/.." after it,
  // which the normal form makes a "/"), an escaped "/" after it ("masthead%2F"). A plug-in that
  // serves one file answers the others 404, as the static files answer a path below a file.
  bool IsOneOfItsPaths(const HTTPRequestParameters& request) const;
  const std::vector<CopiedUString<UTF8>>& Paths() const noexcept { return paths_; }
  // The first path.
  UText<UTF8> Name() const noexcept { return paths_.front().Text(); }

 protected:
  // The plug-in's rows and texts of the failure table; filled in the subclass's constructor.
  FailureAnswerTable& FailureAnswers() noexcept { return failureAnswers_; }
  const FailureAnswerTable& FailureAnswers() const noexcept { return failureAnswers_; }

 private:
  std::vector<CopiedUString<UTF8>> paths_;
  FailureAnswerTable failureAnswers_;
};
