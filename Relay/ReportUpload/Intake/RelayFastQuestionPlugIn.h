#pragma once
#include "Relay/ReportUpload/Intake/FastQuestionPlugIn.h"

class QueryStore;

// The relay's fast question plug-in: questions come from the run's query store (QueryStore.h),
// which outlives it.
//   200 with the question's text;
//   503 "No query available for the required id" for an id the store does not hold (never
//     received or removed), with the "debug" line "Error: No query available for a client
//     requesting query id = {id}";
//   400 with the failure's text ("class NotANumeral", "class NumeralTooLarge") for an id that is
//     not an unsigned 32-bit decimal number.
// The server start makes it with "_VYDRelay_Comm_Authenticating".
class RelayFastQuestionPlugIn : public FastQuestionPlugIn {
 public:
  RelayFastQuestionPlugIn(bool authenticating, QueryStore& store)
      : FastQuestionPlugIn(authenticating), store_(store) {}

 protected:
  HTTPResponse LookUpQuery(UText<UTF8> id) override;

 private:
  QueryStore& store_;
};
