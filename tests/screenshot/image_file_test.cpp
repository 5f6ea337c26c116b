// Reading and deleting a named screenshot file, in the corners that the
// capture paths' tests do not reach: a sandbox that refuses openat2, and the
// memory that reading a large file takes.
#include "screenshot/image_file.hpp"
#include "tests/screenshot/child_memory.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

std::string outcome(const fs::path& path) {
    auto bytes = screenshot::take_named_file(path.string(), system_clock::now());
    if (!bytes) return "refused: " + bytes.error();
    return "read " + std::to_string(bytes->size());
}

// From here on this process's openat2 fails with `error`, as under the
// seccomp filters of some sandboxes.
bool refuse_openat2(int error) {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (std::uint32_t(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Links in the folders above the file are followed, but never into the
// kernel's pseudo-files, whether the kernel's openat2 is there or refused
// (EPERM from the seccomp filters of some sandboxes, ENOSYS from old kernels).
TEST(NamedFile, FolderLinksAreFollowedButNeverOntoProcWithOrWithoutOpenat2) {
    testing_support::TempDir tmp;
    fs::create_directories(tmp.path() / "var" / "home");
    fs::create_symlink(tmp.path() / "var" / "home", tmp.path() / "home");
    fs::create_symlink("/proc/self", tmp.path() / "mine");
    const fs::path real = tmp.path() / "var" / "home" / "shot.png";
    for (const int error : {0, EPERM, ENOSYS}) {
        SCOPED_TRACE(error == 0 ? "openat2" : error == EPERM ? "EPERM" : "ENOSYS");
        std::ofstream(real) << "four bytes";
        const auto run = screenshot_test::run_in_child([&] {
            if (error != 0 && !refuse_openat2(error)) return std::string("no seccomp");
            return outcome("/proc/self/root" + real.string()) + " | " + outcome(tmp.path() / "mine" / "environ") +
                   " | " + outcome(tmp.path() / "home" / "shot.png");
        });
        ASSERT_TRUE(run.reported);
        if (run.text == "no seccomp") GTEST_SKIP() << "seccomp filters are not available here";
        EXPECT_EQ(run.text,
                  "refused: the file lies on a system folder | refused: the file lies on a system folder | read 10");
        EXPECT_FALSE(fs::exists(real));
    }
}

TEST(NamedFile, IsReadIntoABufferNoLargerThanTheFile) {
    testing_support::TempDir tmp;
    const fs::path path = tmp.path() / "large.png";
    constexpr std::size_t kSize = 64u << 20;
    {
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, kSize), 0);  // sparse: nothing on disk
        close(fd);
    }
    const auto run = screenshot_test::run_in_child([&] { return outcome(path); });
    ASSERT_TRUE(run.reported);
    EXPECT_EQ(run.text, "read " + std::to_string(kSize));
    EXPECT_FALSE(fs::exists(path));
    if (screenshot_test::kMemoryFiguresHold) {
        EXPECT_LT(run.peak_growth_kib, long(kSize / 1024 + 16 * 1024));
    }
}

}  // namespace
