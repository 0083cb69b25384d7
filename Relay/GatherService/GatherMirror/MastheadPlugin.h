#pragma once
#include <functional>
#include <memory>

#include "Shared/Portable/Vantreel/Files/FileLocation.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugIn.h"
#include "Shared/Portable/Vantreel/Text/AutoUString.h"

class GatherState;

// The "masthead" path (also "masthead/masthead.apmm"): clients and child relays fetch the
// action-site masthead, "ActionSite.apmm" as it lies on disk. Every method is answered alike, a
// HEAD without the body (the same head, its "Content-Length" the file's size):
// - the file in the committed folder of the action site's mirror, when the gather state has the
//   site gathered and the file is there;
// - else the local agent's copy (the location `agentMasthead` answers, ActionSiteMastheadPath);
// - else 404 "text/plain; charset=UTF-8" "Masthead file not found".
// A path that the routes bring here from below its own ("masthead/x", "masthead/masthead.apmm/",
// "masthead/masthead.apmm%2F": ServerPlugIn::IsOneOfItsPaths) names no file: the 404 error page,
// as the static files answer a path below a file.
// A file is opened once and answered as it was at that open: 200, "Content-Length" the size of the
// open file, then exactly that many bytes, so a masthead replaced meanwhile never gives a body of
// another length (one cut short under the answer ends the connection instead).
// Any other failure goes through the answer's failure table: it logs "MastheadPlugin Error:
// {description}" on critical and, when no byte of the answer went out, answers 500 with the
// description as its text (a client below its time-out: 408 "Request Timeout", on debug).
// Ownership: borrows the gather state, which outlives the registry. Threads: request threads, any
// number (threaded, within the base's thread limit).
class MastheadPlugin : public HTTPPlugIn {
 public:
  // The action site's gather URL is taken once, here (MastheadState::GetGatherURL). `onOpened`,
  // when given, runs on the request's thread after each file is opened and before anything of it
  // is read (its size included); the relay gives none, a test replaces the file there.
  MastheadPlugin(GatherState& gatherState, UText<UTF8> actionSiteGatherURL,
                 std::function<FileLocation()> agentMasthead,
                 std::function<void()> onOpened = {});

  void HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) override;
  bool AnswersHEAD() const override { return true; }

 protected:
  // A failure's line is the component and its description on the class's channel; its answer,
  // unless one started, the class's status and text as text/plain (without the body to a HEAD).
  void LogExchangeFailure(HTTPPlugInInterface& interface, UText<UTF8> component,
                          const FailureAnswer& answer, UText<UTF8> description) override;
  void SendFailureAnswer(HTTPPlugInInterface& interface, const FailureAnswer& answer) override;

 private:
  GatherState& gatherState_;
  const CopiedUString<UTF8> gatherURL_;
  const std::function<FileLocation()> agentMasthead_;
  const std::function<void()> onOpened_;
  FailureAnswerTable answerFailures_;
};
