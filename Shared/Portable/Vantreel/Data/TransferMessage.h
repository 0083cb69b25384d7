#pragma once
#include "Shared/Portable/Vantreel/Data/DataReader.h"
#include "Shared/Portable/Vantreel/Data/LineReceiver.h"
#include "Shared/Portable/Vantreel/Data/MessageReceiver.h"

// The pumps of lines and messages: TransferData from the reader through a LineMaker (and for a
// message a MessageMaker) on the stack, so the receiver gets one complete stream with exact
// offsets counted from the reader's current position. Never rewinds the reader; failures of the
// reader and the receiver pass through, and no End follows them.
void TransferLines(DataReader& reader, LineReceiver& receiver);
void TransferMessage(DataReader& reader, MessageReceiver& receiver);
