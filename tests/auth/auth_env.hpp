#pragma once
// A data directory of the test's own, and small helpers to look at the
// token files as the file system sees them.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/state_fixture.hpp"

namespace auth_testing {

namespace fs = std::filesystem;

inline constexpr std::string_view kService = "com.quorvel.desktop";

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t old_;
};

inline mode_t mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
    return st.st_mode & 07777;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// XDG_DATA_HOME and HOME inside a fresh temporary directory; the token
// files then live in data()/Pelvane/com.quorvel.desktop.
class DataDirTest : public ::testing::Test {
protected:
    fs::path data() const { return home_.data(); }
    fs::path token_dir() const { return home_.token_dir(); }
    fs::path token_file(std::string_view name) const { return home_.token_file(name); }

    testing_support::PrivateHome home_;
};

}  // namespace auth_testing
