#pragma once
// A fresh directory under the system's temporary directory, removed with its
// contents when the fixture goes away.
#include <filesystem>
#include <string>

namespace testing_support {

class TempDir {
public:
    TempDir();
    // A fresh directory under `base` instead.
    explicit TempDir(const std::filesystem::path& base);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets an environment variable for the fixture's lifetime, restoring the old value.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value);  // null unsets
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_;
    std::string old_;
};

}  // namespace testing_support
