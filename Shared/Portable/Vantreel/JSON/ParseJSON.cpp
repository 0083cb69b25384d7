#include "Shared/Portable/Vantreel/JSON/ParseJSON.h"

#include "Shared/Portable/Vantreel/Data/TextEncodingDataLabeller.h"
#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/JSON/JSONParser.h"
#include "Shared/Portable/Vantreel/JSON/JSONValueMaker.h"

SharingPtr<JSONValue> ParseJSON(DataReader& reader) {
  JSONValueMaker maker;
  JSONParser parser;
  parser.SetReceiver(maker);
  TextEncodingDataLabeller<UTF8> labeller(parser);
  TransferData(reader, labeller);
  return maker.Result();
}
