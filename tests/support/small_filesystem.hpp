#pragma once
// A file system a few hundred kilobytes small, for tests of what the agent
// does when the disk fills: a tmpfs mounted in a mount namespace of the test
// program's own, so that nothing outside the program ever sees it.
//
// The namespace is entered once, on the main thread before the first test:
// every thread started after that (worker pools, servers) shares it. As root
// it is a plain mount namespace; otherwise a user namespace is tried, which
// needs a program of one thread. Where neither can be had, unavailable() says
// why and the tests skip with that reason.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace testing_support {

class SmallFilesystem {
public:
    // Why no small file system can be mounted here; none when one can.
    static std::optional<std::string> unavailable();

    // Mounts `bytes` of tmpfs at `dir` (created), readable by the owner only.
    // Throws std::runtime_error when the mount fails.
    SmallFilesystem(std::filesystem::path dir, std::size_t bytes);
    // Unmounts, whatever is still open on it.
    ~SmallFilesystem();
    SmallFilesystem(const SmallFilesystem&) = delete;
    SmallFilesystem& operator=(const SmallFilesystem&) = delete;

    const std::filesystem::path& path() const { return dir_; }
    // Writes a filler file until not one more byte fits.
    void fill();
    // Deletes the filler: the space is back.
    void free();

private:
    std::filesystem::path dir_;
    std::filesystem::path filler_;
};

}  // namespace testing_support
