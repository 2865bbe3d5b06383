// Each test runs on its own hosted machine, so the pool's accounting proves
// that nothing the library allocated outlives the test.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "Machine.h"

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.MakeCurrent();
    baseline_ = machine_.pool().stats().liveBlocks;
  }
  void TearDown() override {
    EXPECT_EQ(machine_.pool().stats().liveBlocks, baseline_) << machine_.pool().LeakReport();
    EXPECT_TRUE(machine_.pool().badFrees().empty());
  }
  calyra::host::Machine machine_;
  uint64_t baseline_ = 0;
};
