/*
 * Checks a stack that builds objects in its own storage and hands them out through a common base
 * class. Each NamedStage appends its name to a shared log when it is destroyed, so the tests read
 * from that log which objects died and in what order. The log is declared before the stack because
 * the stack's own destruction still writes to it.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/Data/ObjectStack.h"

namespace {

struct Stage {
  virtual ~Stage() = default;
};

// Records its destruction; a second base puts the Stage part away from the object's start.
struct Other {
  virtual ~Other() = default;
  long padding = 0;
};
struct NamedStage : Other, Stage {
  NamedStage(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
  ~NamedStage() override { log.push_back(name); }
  std::vector<std::string>& log;
  std::string name;
};

// The constructor throws, so no FailingStage object ever exists and no destructor of it may run.
struct FailingStage : Stage {
  FailingStage() { throw std::runtime_error("refused"); }
};

using Stack = ObjectStack<Stage, sizeof(NamedStage), 2>;

TEST(ObjectStackTest, PopDestroysTheNewestFirstAndTheRestGoWithTheStack) {
  std::vector<std::string> log;
  {
    Stack stack;
    stack.Push<NamedStage>(log, "a");
    stack.Push<NamedStage>(log, "b");
    stack.Push<NamedStage>(log, "c");
    stack.Pop(2);
    EXPECT_EQ(log, (std::vector<std::string>{"c", "b"}));
    EXPECT_EQ(stack.Count(), 1u);
    stack.Push<NamedStage>(log, "d");
    stack.Push<NamedStage>(log, "e");
  }
  // Pop took c and b; the end of the scope then takes e, d and a, again from the top down.
  EXPECT_EQ(log, (std::vector<std::string>{"c", "b", "e", "d", "a"}));
}

TEST(ObjectStackTest, ObjectsStayWhereTheyWereBuilt) {
  std::vector<std::string> log;
  Stack stack;
  NamedStage& first = stack.Push<NamedStage>(log, "first");
  std::vector<NamedStage*> all{&first};
  for (int i = 0; i < 100; ++i) {  // well past the inline slots and several heap blocks
    all.push_back(&stack.Push<NamedStage>(log, std::to_string(i)));
  }
  EXPECT_EQ(first.name, "first");
  for (std::uint32_t i = 0; i < stack.Count(); ++i) {
    // The cast moves the pointer to the Stage part, which is the address the stack has to give
    // back.
    EXPECT_EQ(&stack[i], static_cast<Stage*>(all[i]));
  }
  stack.Pop(100);
  EXPECT_EQ(&stack.Top(), static_cast<Stage*>(&first));
  EXPECT_EQ(log.size(), 100u);
}

TEST(ObjectStackTest, AConstructorThatThrowsLeavesTheStackAsItWas) {
  std::vector<std::string> log;
  Stack stack;
  stack.Push<NamedStage>(log, "kept");
  EXPECT_THROW(stack.Push<FailingStage>(), std::runtime_error);
  EXPECT_EQ(stack.Count(), 1u);
  EXPECT_TRUE(log.empty());
}

}  // namespace
