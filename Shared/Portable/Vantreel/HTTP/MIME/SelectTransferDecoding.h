#pragma once
#include "Shared/Portable/Vantreel/Data/Base64Filters.h"
#include "Shared/Portable/Vantreel/Data/DataReceiver.h"
#include "Shared/Portable/Vantreel/Data/LineFlattener.h"
#include "Shared/Portable/Vantreel/HTTP/MIME/QuotedPrintableLineMaker.h"
#include "Shared/Portable/Vantreel/Text/UText.h"

// The stages that SelectTransferDecoding wires for one part body. Not copyable (they point at each
// other). Threads: one part at a time.
class TransferDecodingStages {
 public:
  TransferDecodingStages();
  TransferDecodingStages(const TransferDecodingStages&) = delete;
  TransferDecodingStages& operator=(const TransferDecodingStages&) = delete;

 private:
  friend LineReceiver& SelectTransferDecoding(UText<UTF8>, DataReceiver&, TransferDecodingStages&);

  Base64DecodingDataMaker base64_;
  QuotedPrintableLineMaker quotedPrintable_;
  LineFlattener flattener_;
};

// The line receiver that decodes a part body with the named Content-Transfer-Encoding into the
// target's bytes, using the given stages. The name is compared byte for byte, as it was written:
// "base64" decodes Base64; "quoted-printable" decodes the lines and joins them by CR LF; "7bit",
// "8bit" and any other name (also "BASE64") join the lines by CR LF unchanged.
// Ownership: the stages and the target are borrowed and must outlive the part's reading.
LineReceiver& SelectTransferDecoding(UText<UTF8> encodingName, DataReceiver& target,
                                     TransferDecodingStages& stages);
