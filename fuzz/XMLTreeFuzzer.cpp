// The Xerces-C reader into trees (ParseXMLTree): any document either gives a tree no deeper than
// the nesting limit or fails with XMLParsingError or FormatError.
#include "Shared/Portable/Vantreel/Data/Errors.h"
#include "Shared/Portable/Vantreel/XML/Errors.h"
#include "Shared/Portable/Vantreel/XML/ParseXMLTree.h"
#include "Shared/Portable/Vantreel/XML/XMLNesting.h"
#include "Shared/Portable/Vantreel/XML/XMLPlatform.h"
#include "fuzz/FuzzSupport.h"

namespace {

// The depth of the tree, walked without recursion.
std::size_t Depth(const XMLTreeNode& root) {
  std::vector<std::pair<const XMLTreeNode*, std::size_t>> pending{{&root, 1}};
  std::size_t deepest = 0;
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    for (const XMLTreeNode& child : node->Children()) {
      pending.emplace_back(&child, depth + 1);
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzScratchDirectory();
  InitializeXMLPlatform();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const UText<UTF8> document(reinterpret_cast<const char*>(data),
                             reinterpret_cast<const char*>(data) + size);
  FuzzExpecting<XMLParsingError, FormatError>([&] {
    const XMLTreeNode root = ParseXMLTree(document);
    FUZZ_CHECK(Depth(root) <= kMaxXMLNesting);
  });
  return 0;
}
