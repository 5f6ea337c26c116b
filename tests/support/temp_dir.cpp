/*
 * Makes a uniquely named directory and deletes it with its contents on destruction. ScopedEnv
 * saves a variable's earlier value on construction and puts it back, or unsets it, on destruction.
 */
#include "tests/support/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>

namespace testing_support {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& base) {
    std::string pattern = (base / "quorvel-test-XXXXXX").string();
    // mkdtemp overwrites the trailing XXXXXX in place, so `pattern` then holds the created
    // directory's path.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; give them back write access first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    // Errors land in `ec`, so the destructor never throws.
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    const char* old = std::getenv(name_.c_str());
    // `had_` tells an unset variable from one set to empty, so the destructor unsets rather than
    // writing "".
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
        setenv(name_.c_str(), value, 1);
    else
        unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

}  // namespace testing_support
