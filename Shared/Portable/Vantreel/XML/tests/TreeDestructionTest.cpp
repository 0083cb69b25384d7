#include <gtest/gtest.h>

#include "Shared/Portable/Vantreel/Threads/Callable.h"
#include "Shared/Portable/Vantreel/Threads/Thread.h"
#include "Shared/Portable/Vantreel/Threads/ThreadGroup.h"
#include "Shared/Portable/Vantreel/XML/XMLElementPL.h"
#include "Shared/Portable/Vantreel/XML/XMLTreeNode.h"

namespace {

// Runs the body on a thread with the stack of a request thread, where a destructor that recursed
// once per level would overflow long before the depth used here.
template <class Body>
void OnARequestThreadStack(Body body) {
  struct Runner : Callable<> {
    explicit Runner(Body& b) : body(b) {}
    void Run() override { body(); }
    Body& body;
  } runner(body);
  JoinThread(CreateThreadForCallable(runner, ThreadGroup::kStackBytes));
}

constexpr int kDepth = 300000;

TEST(XMLTreeNodeTest, DestroysATreeOfAnyDepthWithoutRecursion) {
  OnARequestThreadStack([] {
    XMLTreeNode root("r", {});
    XMLTreeNode* node = &root;
    for (int depth = 0; depth < kDepth; ++depth) {
      node = &node->AddChild(XMLTreeNode("a", {}));
    }
  });
}

TEST(XMLElementPLTest, DestroysATreeOfAnyDepthWithoutRecursion) {
  OnARequestThreadStack([] {
    XMLElementPL root("r", {});
    XMLElementPL* element = &root;
    for (int depth = 0; depth < kDepth; ++depth) {
      element = &element->AddChild("a", {});
    }
  });
}

}  // namespace
