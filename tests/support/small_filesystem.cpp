#include "tests/support/small_filesystem.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace testing_support {
namespace {

std::string system_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

bool write_file(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

// In a new user namespace the program keeps its own ids, mapped to themselves.
std::optional<std::string> enter_user_namespace() {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return system_text("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
        return std::string("cannot map the user and group ids into the new user namespace");
    return std::nullopt;
}

std::optional<std::string> enter_private_mounts() {
    // A thread started earlier (the logger's) keeps the old namespace; every
    // thread started from this one from now on shares the new one.
    if (unshare(CLONE_NEWNS) != 0) {
        const std::string as_root = system_text("unshare(CLONE_NEWNS)");
        // A user namespace needs a program with one thread.
        if (const auto threads = thread_count(); threads != 1)
            return as_root + "; and no user namespace: the test program already runs " + std::to_string(threads) +
                   " threads";
        if (auto failed = enter_user_namespace()) return as_root + "; " + *failed;
    }
    // Mounts made here must not travel back to the namespace we came from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return system_text("making / private");
    return std::nullopt;
}

class PrivateMounts : public ::testing::Environment {
public:
    void SetUp() override { reason = enter_private_mounts(); }
    static inline std::optional<std::string> reason = std::string("the namespace set-up has not run");
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateMounts);

}  // namespace

std::optional<std::string> SmallFilesystem::unavailable() {
    if (PrivateMounts::reason) return "no private mount namespace: " + *PrivateMounts::reason;
    return std::nullopt;
}

SmallFilesystem::SmallFilesystem(std::filesystem::path dir, std::size_t bytes)
    : dir_(std::move(dir)), filler_(dir_ / "filler") {
    std::filesystem::create_directories(dir_);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        throw std::runtime_error(system_text(("mounting tmpfs at " + dir_.string()).c_str()));
}

SmallFilesystem::~SmallFilesystem() { umount2(dir_.c_str(), MNT_DETACH); }

void SmallFilesystem::fill() {
    const int fd = ::open(filler_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(system_text("creating the filler"));
    // Big writes first, then ever smaller ones, until nothing fits.
    std::vector<char> block(64 * 1024, 'x');
    for (std::size_t size = block.size(); size > 0; size /= 2) {
        while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
        }
    }
    ::close(fd);
}

void SmallFilesystem::free() { std::filesystem::remove(filler_); }

}  // namespace testing_support
