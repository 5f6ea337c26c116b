#pragma once
// The starting inputs: every raw string literal (R"(...)", R"js(...)") of the
// given test sources, so that the fuzzer starts from what the tests feed the
// readers and follows them as they change.
#include <filesystem>
#include <string>
#include <vector>

namespace fuzz {

std::vector<std::string> raw_literals_of(const std::filesystem::path& source);

}  // namespace fuzz
