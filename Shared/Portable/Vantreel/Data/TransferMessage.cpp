/*
 * Stacks the line and message stages in front of the receiver: TransferData feeds the LineMaker,
 * whose lines go to the receiver directly or through a MessageMaker.
 */
#include "Shared/Portable/Vantreel/Data/TransferMessage.h"

#include "Shared/Portable/Vantreel/Data/LineMaker.h"
#include "Shared/Portable/Vantreel/Data/MessageMaker.h"
#include "Shared/Portable/Vantreel/Data/TransferData.h"

void TransferLines(DataReader& reader, LineReceiver& receiver) {
  LineMaker lines(receiver);
  TransferData(reader, lines);
}

void TransferMessage(DataReader& reader, MessageReceiver& receiver) {
  MessageMaker message(receiver);
  TransferLines(reader, message);
}
