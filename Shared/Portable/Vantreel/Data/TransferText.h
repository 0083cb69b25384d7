#pragma once
#include "Shared/Portable/Vantreel/Data/UTextReader.h"
#include "Shared/Portable/Vantreel/Data/UTextReceiver.h"

// The text pump: the receiver's Begin (UTF-8), then while the reader has data one ReadSome into a
// 4,096-byte stack buffer and one Write of what it produced, then End. A failure of either side
// passes through and no End follows it.
void TransferText(UTextReader<UTF8>& reader, UTextReceiver<UTF8>& receiver);
