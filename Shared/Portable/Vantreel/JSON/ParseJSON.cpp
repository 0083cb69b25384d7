/*
 * Joins the parts of a JSON read into one push chain: the reader's bytes pass through the labeller
 * into the parser, whose events the maker builds into a tree.
 */
#include "Shared/Portable/Vantreel/JSON/ParseJSON.h"

#include "Shared/Portable/Vantreel/Data/TextEncodingDataLabeller.h"
#include "Shared/Portable/Vantreel/Data/TransferData.h"
#include "Shared/Portable/Vantreel/Files/FileReader.h"
#include "Shared/Portable/Vantreel/Files/FileReadingPath.h"
#include "Shared/Portable/Vantreel/JSON/JSONParser.h"
#include "Shared/Portable/Vantreel/JSON/JSONValueMaker.h"

SharingPtr<JSONValue> ParseJSON(DataReader& reader) {
  JSONValueMaker maker;
  JSONParser parser;
  parser.SetReceiver(maker);
  TextEncodingDataLabeller<UTF8> labeller(parser);
  TransferData(reader, labeller);
  // Reached only when the transfer raised nothing, so a half-built tree is not returned.
  return maker.Result();
}

SharingPtr<JSONValue> ParseJSONFile(const FileLocation& location) {
  WindowsPlatform::FileReadingPath file(location);
  FileReader reader(file, 0);
  return ParseJSON(reader);
}
