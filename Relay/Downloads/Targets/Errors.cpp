/*
 * Builds the messages of the download target failures in the constructors' initializer lists and
 * hands them to the exception base as finished text. Numbers and digests are turned into text
 * first, then put into the named places of a message pattern.
 */
#include "Relay/Downloads/Targets/Errors.h"

#include "Shared/Portable/Vantreel/OpenSSL/OpenSSLHashValue.h"
#include "Shared/Portable/Vantreel/Text/FormatText.h"
#include "Shared/Portable/Vantreel/Values/IntegerText.h"

// Ordinal 0, the default, stands for no position and selects the short form, so numbered targets
// count from 1: ordinal 3 gives "Target 3 is not a download request target: ...". The bare reason
// is kept beside the message so that Reason() answers it without the prefix.
NotADownloadRequestTarget::NotADownloadRequestTarget(UText<UTF8> reason, std::size_t ordinal)
    : NonDumpableExceptionPL(
          ordinal == 0 ? FormatText("Not a download request target: {reason}", reason).Text()
                       : FormatText("Target {ordinal} is not a download request target: {reason}",
                                    FormatDecimal(ordinal).Text(), reason)
                             .Text()),
      reason_(reason) {}

DownloadRequestTargetHashAlgorithmsNotUnique::DownloadRequestTargetHashAlgorithmsNotUnique()
    : NonDumpableExceptionPL(UText<UTF8>(
          "The hash algorithms specified for a DownloadRequestTarget must be unique.")) {}

TooManyDownloadRequestTargets::TooManyDownloadRequestTargets(std::size_t most)
    : NonDumpableExceptionPL(
          FormatText("A download request holds at most {most} targets", FormatDecimal(most).Text())
              .Text()) {}

DownloadSizeFailure::DownloadSizeFailure(std::uint64_t expected, std::uint64_t actual)
    : NonDumpableExceptionPL(
          FormatText("Requested size {expected} does not match actual size {actual}",
                     FormatDecimal(expected).Text(), FormatDecimal(actual).Text())
              .Text()) {}

// Each digest is written with its own algorithm name, so a message also shows when the two were
// made by different algorithms.
DownloadHashFailure::DownloadHashFailure(const OpenSSLHashValue& expected,
                                         const OpenSSLHashValue& actual)
    : NonDumpableExceptionPL(
          FormatText("Requested {expectedAlgorithmName} {expected} does not match actual "
                     "{actualAlgorithmName} {actual}",
                     expected.AlgorithmName(), expected.ToHex().Text(), actual.AlgorithmName(),
                     actual.ToHex().Text())
              .Text()) {}
