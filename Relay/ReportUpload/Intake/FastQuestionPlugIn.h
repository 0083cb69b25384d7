#pragma once
#include <memory>

#include "Shared/Portable/Vantreel/HTTP/HTTPResponse.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugIn.h"

// The "retrieve-query-content" path: a client that was told of a fast question fetches its text
// with a GET and the query parameter "query-id". Answers, in this order, each a text answer with
// "x-tarvok-itclient-status" ("1" with 200, else "0"):
//   400 "\r\nError: no question ID specified\r\n" without "query-id" (whatever the method);
//   405 "Only GETs are allowed" to any method but "GET";
//   403 "Invalid existing certificate for retrieve-query-content" when the relay authenticates
//     and the connection's client certificate was not verified;
//   else what LookUpQuery answers for the first value of "query-id".
// Threads: request threads, any number; no state beyond the flag.
class FastQuestionPlugIn : public HTTPPlugIn {
 public:
  explicit FastQuestionPlugIn(bool authenticating);

  void HandleRequest(std::unique_ptr<HTTPPlugInInterface> interface) override;

 protected:
  // The answer for the id as the client sent it.
  virtual HTTPResponse LookUpQuery(UText<UTF8> id) = 0;

 private:
  const bool authenticating_;
};
