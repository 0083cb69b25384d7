#pragma once
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "tests/integration/RelayTree.h"

// The fixture of the tree suite's tests that each need a tree of their own (their settings differ,
// or they end its relays): the tree of RelayTree.h, made before each test and killed after it.
// The test starts it with StartTree and the settings it needs; a test without root is skipped, and a
// tree that does not start fails the test with what went wrong (under ASSERT_NO_FATAL_FAILURE).
class RelayTreeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::optional<std::string> why = RelayTree::Unavailable()) {
      GTEST_SKIP() << *why;
    }
    tree_ = std::make_unique<RelayTree>();
  }

  void StartTree(const RelayTree::RelaySettings& settings = {}) {
    try {
      tree_->Start(settings);
    } catch (const std::exception& failure) {
      FAIL() << failure.what();
    }
  }

  std::unique_ptr<RelayTree> tree_;
};
