#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Shared/Portable/Vantreel/Data/IntrusiveList.h"

namespace {

struct Item : IntrusiveListLinks {
  explicit Item(char name) : name(name) {}
  char name;
};

using List = IntrusiveList<Item>;

// The names from the first element to the last, following the links forward.
std::string Names(const List& list) {
  std::string names;
  for (Item* item = list.First(); item != nullptr; item = List::Next(*item)) {
    names += item->name;
  }
  return names;
}

struct IntrusiveListTest : ::testing::Test {
  Item a{'a'}, b{'b'}, c{'c'}, d{'d'};
  List list;
  void SetUp() override {
    for (Item* item : {&a, &b, &c, &d}) {
      list.PushBack(*item);
    }
  }
};

TEST_F(IntrusiveListTest, RemovingAnswersTheFollowingElementAndKeepsBothEnds) {
  EXPECT_EQ(list.Remove(b), &c);
  EXPECT_EQ(list.Remove(d), nullptr);
  EXPECT_EQ(list.Remove(a), &c);
  EXPECT_EQ(Names(list), "c");
  EXPECT_EQ(list.First(), &c);
  EXPECT_EQ(list.Last(), &c);
  EXPECT_FALSE(b.IsListed());
  // An element that is not in the list is left alone.
  EXPECT_EQ(list.Remove(b), nullptr);
  EXPECT_EQ(list.Remove(c), nullptr);
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.Last(), nullptr);
}

// The walk goes on whatever is removed under it: the element an iterator stands on (it goes on
// with the next), the next element of another (it goes past it), a run of elements.
TEST_F(IntrusiveListTest, IteratorsGoOnWhileElementsAreRemoved) {
  List::Iterator first(list);
  List::Iterator second(list);
  EXPECT_EQ(first.Next(), &a);
  EXPECT_EQ(second.Next(), &a);
  EXPECT_EQ(second.Next(), &b);

  list.Remove(a);  // the element `first` stands on
  EXPECT_EQ(first.Current(), nullptr);
  list.Remove(b);  // the next element of `first`, the current one of `second`
  list.Remove(c);  // the next element of both
  EXPECT_EQ(first.Next(), &d);
  EXPECT_EQ(second.Next(), &d);
  EXPECT_EQ(first.Next(), nullptr);
  EXPECT_EQ(Names(list), "d");
}

TEST_F(IntrusiveListTest, AnIteratorWhoseElementWasRemovedAtTheEndGoesOnWithAnAppendedOne) {
  List::Iterator iterator(list);
  while (iterator.Current() != &d) {
    iterator.Next();
  }
  list.Remove(d);
  Item e{'e'};
  list.PushBack(e);
  EXPECT_EQ(iterator.Next(), &e);
  EXPECT_EQ(iterator.Next(), nullptr);
}

// An element destroyed while listed unlinks itself; a copy is in no list and assigning keeps the
// element where it was.
TEST_F(IntrusiveListTest, DestroyedElementsUnlinkThemselvesAndCopiesAreUnlisted) {
  auto temporary = std::make_unique<Item>('t');
  list.PushFront(*temporary);
  List::Iterator iterator(list);
  EXPECT_EQ(iterator.Next(), temporary.get());
  const Item copy = *temporary;
  EXPECT_FALSE(copy.IsListed());
  temporary.reset();
  EXPECT_EQ(iterator.Next(), &a);
  EXPECT_EQ(Names(list), "abcd");

  Item assigned{'x'};
  b = assigned;
  EXPECT_FALSE(assigned.IsListed());
  EXPECT_EQ(Names(list), "axcd");
  EXPECT_EQ(List::Next(a), &b);
  list.Remove(c);
  EXPECT_EQ(List::Next(b), &d);
  EXPECT_EQ(list.Remove(d), nullptr);
  EXPECT_EQ(list.Last(), &b);
}

// Pushing an element that is listed moves it: an element is in one list at a time.
TEST_F(IntrusiveListTest, PushingAListedElementMovesIt) {
  List other;
  other.PushBack(b);
  list.PushFront(d);
  EXPECT_EQ(Names(list), "dac");
  EXPECT_EQ(Names(other), "b");
  EXPECT_EQ(list.Last(), &c);
  EXPECT_TRUE(c.IsListed());
}

// A list that goes first leaves its elements unlisted, so their own end touches nothing.
TEST(IntrusiveListLifetimeTest, AListDestroyedFirstLeavesItsElementsUnlisted) {
  Item survivor{'s'};
  {
    List list;
    list.PushBack(survivor);
  }
  EXPECT_FALSE(survivor.IsListed());
}

}  // namespace
