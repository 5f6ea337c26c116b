#include "tests/support/log_capture.hpp"

#include "support/log_setup.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace testing_support {
namespace {

class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(support::log::start(dir.path(), "debug")); }
    static inline TempDir dir;
};

// Registered with the program's first use of captured_log(), which pulls
// this file into the test executable.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

}  // namespace

std::string captured_log() {
    std::ifstream in(LogEnvironment::dir.path() / support::log::kCurrentFileName);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace testing_support
