#pragma once
#include <string>

#include "Relay/GatherService/Masthead/MastheadHeaderReceiver.h"
#include "Relay/GatherService/Masthead/MastheadHeaders.h"
#include "Relay/GatherService/Masthead/MastheadPeriodMaker.h"
#include "Shared/Portable/Vantreel/Data/BufferFiller.h"
#include "Shared/Portable/Vantreel/Data/DataFilter.h"
#include "Shared/Portable/Vantreel/Data/DataTee2.h"
#include "Shared/Portable/Vantreel/Data/StringReceiver.h"
#include "Shared/Portable/Vantreel/Data/TextEncodingDataLabeller.h"
#include "Shared/Portable/Vantreel/Data/UStringBuilder.h"
#include "Shared/Portable/Vantreel/Values/IntegerMaker.h"
#include "Shared/Portable/Vantreel/Values/VersionComparisonMaker.h"

// Fills a MastheadHeaders from the header fields of a masthead (the names arrive lower-cased and
// are compared byte for byte; unknown names are ignored). Reset empties every field but
// supportedVersion and sets updateFrequency to one day. "x-relevant-when" also goes to the
// relevance receiver given at construction. See MastheadHeaders for the rules per field.
// Ownership: borrows the header set and the relevance receiver, which must outlive it.
// Threads: the reader's.
class MastheadHeaderSetMaker : public MastheadHeaderReceiver {
 public:
  explicit MastheadHeaderSetMaker(DataReceiver& relevance);
  MastheadHeaderSetMaker(const MastheadHeaderSetMaker&) = delete;
  MastheadHeaderSetMaker& operator=(const MastheadHeaderSetMaker&) = delete;

  // Binds the output and stores `version` in its supportedVersion.
  void SetOutput(MastheadHeaders& headers, std::int32_t version) noexcept;

  void Reset() override;
  DataReceiver& Receiver(UText<UTF8> name) override;

 private:
  // Collects the relevance text and hands it to the header set at End.
  class RelevanceBuilder : public UStringBuilder<UTF8> {
   public:
    void End() override;
    CopiedUString<UTF8>* output = nullptr;
  };

  MastheadHeaders* headers_ = nullptr;
  DataReceiver& relevance_;
  DataFilter copy_;
  BufferFiller filler_;
  IntegerMaker integer_;
  VersionComparisonMaker version_;
  MastheadPeriodMaker period_;
  StringReceiver string_;
  RelevanceBuilder relevanceText_;
  TextEncodingDataLabeller<UTF8> labeller_;
  DataTee2 relevanceTee_;
};
