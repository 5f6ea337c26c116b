/*
 * Starts logging at debug level into the environment's own directory once, before all tests, and
 * reads the current log file back as text.
 */
#include <gtest/gtest.h>

#include "support/log_setup.hpp"
#include "tests/auth/command_env.hpp"

namespace auth_testing {

void LogEnvironment::SetUp() { ASSERT_TRUE(support::log::start(dir_.path(), "debug")); }

std::string LogEnvironment::text() {
    std::ifstream in(dir_.path() / support::log::kCurrentFileName);
    return {std::istreambuf_iterator<char>(in), {}};
}

namespace {
const auto* const kLogs = ::testing::AddGlobalTestEnvironment(new LogEnvironment);
}  // namespace

}  // namespace auth_testing
