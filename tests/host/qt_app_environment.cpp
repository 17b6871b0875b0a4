#include "qt_app_environment.h"

namespace {
// gtest owns and deletes the environment.
[[maybe_unused]] ::testing::Environment* const kQtApp =
    ::testing::AddGlobalTestEnvironment(new lagunor::testing::QtAppEnvironment);
}  // namespace
