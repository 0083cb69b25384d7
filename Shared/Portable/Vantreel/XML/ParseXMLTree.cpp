/*
 * Drives one XMLParser over the document's bytes with an XMLTreeParser as its receiver, then moves
 * the root it collected out to the caller, or throws FormatError if there is none.
 */
#include "Shared/Portable/Vantreel/XML/ParseXMLTree.h"

#include "Shared/Portable/Vantreel/Data/ConstDataReader.h"
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/XML/XMLParser.h"
#include "Shared/Portable/Vantreel/XML/XMLTreeParser.h"

XMLTreeNode ParseXMLTree(UText<UTF8> document, const FileLocation* schema) {
  XMLTreeParser tree;
  XMLParser parser(tree, schema);
  ConstDataReader reader(document);
  parser.Parse(reader);
  if (!tree.HasRoot()) {
    throw FormatError();
  }
  return std::move(*tree.TakeRoot());
}
