#pragma once
// The application object the Qt host runs on, for the whole test program.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <memory>

namespace lagunor::testing {

class QtAppEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { app_ = std::make_unique<QCoreApplication>(argc_, argv_); }
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  char name_[16] = "lagunor-test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QCoreApplication> app_;
};

}  // namespace lagunor::testing
