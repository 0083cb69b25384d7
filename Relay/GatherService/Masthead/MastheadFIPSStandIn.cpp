/*
 * Answers one yes-or-no question from a masthead by streaming a single header's value into an
 * integer maker and comparing the result with zero. The file variant opens the action-site
 * masthead and passes its reader to the same function.
 */
#include "Relay/GatherService/Masthead/MastheadFIPSStandIn.h"

#include "Relay/GatherService/Masthead/ActionSiteMastheadPath.h"
#include "Relay/GatherService/Masthead/UnverifiedMastheadHeader.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/Values/IntegerMaker.h"

namespace {

constexpr UText<UTF8> kRequireFIPSHeader = "x-vyd-require-fips-cryptography";

}  // namespace

bool ReadMastheadRequiresFIPSHeader(DataReader& message) {
  // Starts at zero so that a masthead without the header answers false.
  UInt32 requireFIPS = 0;
  IntegerMaker number;
  number.AttachOutput(&requireFIPS, 0);
  ReadUnverifiedMastheadHeader(message, kRequireFIPSHeader, number);
  return requireFIPS != 0;
}

bool ActionSiteMastheadRequiresFIPSStandIn() {
  const FileLocation masthead = ActionSiteMastheadPath();
  if (!masthead.Exists()) {
    return false;
  }
  WindowsPlatform::FileReadingPath path(masthead);
  FileReader reader(path, 0);
  return ReadMastheadRequiresFIPSHeader(reader);
}
