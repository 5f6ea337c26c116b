#pragma once
// Looking at the places of files as the file system sees them, and setting
// up what another local user could where the agent keeps its files: a link
// in place of a folder or file, a folder or file of their own. The link
// points at a victim's folder, whose files must come out of the test as they
// went in.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace testing_support {

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t old_;
};

inline mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
    return st.st_mode & 07777;
}

// Another user to hand folders and files to; only root can give them away.
inline std::optional<uid_t> other_user() {
    if (::geteuid() != 0) return std::nullopt;
    const passwd* nobody = ::getpwnam("nobody");
    return nobody ? nobody->pw_uid : 65534;
}

inline void give_to(const std::filesystem::path& path, uid_t uid) { (void)::lchown(path.c_str(), uid, static_cast<gid_t>(-1)); }

// A folder of someone else's with one file in it, readable by all.
class Victim {
public:
    explicit Victim(std::filesystem::path dir) : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_);
        std::filesystem::permissions(dir_, std::filesystem::perms(0755));
        std::ofstream(file(), std::ios::binary) << kContent;
        std::filesystem::permissions(file(), std::filesystem::perms(0644));
    }

    static constexpr const char* kContent = "the victim's own data\n";

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path file() const { return dir_ / "precious.txt"; }

    // Nothing was added, removed, changed, widened or narrowed in the folder.
    bool untouched() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.insert(entry.path().filename());
        std::ifstream in(file(), std::ios::binary);
        const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        return names == std::set<std::string>{"precious.txt"} && content == kContent && mode_of(file()) == 0644 &&
               mode_of(dir_) == 0755;
    }

private:
    std::filesystem::path dir_;
};

// What another user leaves in the place of one of the agent's folders or files.
enum class Hostility {
    LinkToFolder,      // a link to the victim's folder
    LinkToFile,        // a link to the victim's file
    DanglingLink,      // a link to a name not yet made in the victim's folder
    OtherUsersFolder,  // a folder of another user's, open to all
    OtherUsersFile,    // a file of another user's, writable by all
};

inline bool needs_other_user(Hostility how) {
    return how == Hostility::OtherUsersFolder || how == Hostility::OtherUsersFile;
}

// Makes `place`, below folders of the test's own, what `how` says.
inline void plant(Hostility how, const std::filesystem::path& place, const Victim& victim, uid_t other) {
    namespace fs = std::filesystem;
    fs::create_directories(place.parent_path());
    switch (how) {
        case Hostility::LinkToFolder: fs::create_directory_symlink(victim.dir(), place); break;
        case Hostility::LinkToFile: fs::create_symlink(victim.file(), place); break;
        case Hostility::DanglingLink: fs::create_symlink(victim.dir() / "planted", place); break;
        case Hostility::OtherUsersFolder:
            fs::create_directory(place);
            fs::permissions(place, fs::perms(0777));
            give_to(place, other);
            break;
        case Hostility::OtherUsersFile:
            std::ofstream(place, std::ios::binary) << "planted by another user";
            fs::permissions(place, fs::perms(0666));
            give_to(place, other);
            break;
    }
}

// Owner, mode and (for a file) content of the place itself, links not followed.
inline std::string describe(const std::filesystem::path& place) {
    struct stat st {};
    if (::lstat(place.c_str(), &st) != 0) return "missing";
    std::string content;
    if (S_ISREG(st.st_mode)) {
        std::ifstream in(place, std::ios::binary);
        content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return "uid " + std::to_string(st.st_uid) + ", mode " + std::to_string(st.st_mode) + ", content \"" + content +
           "\"";
}

struct HostilePlace {
    const char* what;
    Hostility how;
    std::filesystem::path place;  // below the data directory
};

// Runs `check(case, place, victim)` for each case in a data directory of its
// own (XDG_DATA_HOME), with the place planted and a victim beside it, then
// checks that the victim and the refused place came out as they went in.
// Returns how many cases did not run because they need root.
template <class Check>
int for_each_hostile_place(std::span<const HostilePlace> cases, Check check) {
    const auto other = other_user();
    int not_run = 0;
    for (const HostilePlace& c : cases) {
        SCOPED_TRACE(c.what);
        if (needs_other_user(c.how) && !other) {
            ++not_run;
            continue;
        }
        TempDir scratch;
        ScopedEnv data_home("XDG_DATA_HOME", (scratch.path() / "data").c_str());
        const Victim victim(scratch.path() / "victim");
        const auto place = scratch.path() / "data" / c.place;
        plant(c.how, place, victim, other.value_or(0));
        const std::string before = describe(place);
        check(c, place, victim);
        EXPECT_TRUE(victim.untouched());
        EXPECT_EQ(describe(place), before) << "the refused place is left as it was";
    }
    return not_run;
}

// A data directory reached through the user's own link: a /home linked to
// /var/home, a ~/.local on another disk, XDG_DATA_HOME pointing at a link.
struct LinkedDataDir {
    const char* what;
    std::filesystem::path link, target, home;  // below a folder of the test's
    bool data_home;                            // XDG_DATA_HOME at the link, else HOME's data directory

    // Makes the link below `root` (with the folder it points at).
    void make(const std::filesystem::path& root) const {
        std::filesystem::create_directories(root / target);
        std::filesystem::create_directories((root / link).parent_path());
        std::filesystem::create_directory_symlink(root / target, root / link);
    }
    std::filesystem::path home_dir(const std::filesystem::path& root) const { return root / home; }
    // XDG_DATA_HOME's value, none when it is to be unset.
    std::optional<std::string> data_home_value(const std::filesystem::path& root) const {
        return data_home ? std::optional((root / link).string()) : std::nullopt;
    }
    // The data directory as the agent names it, through the link.
    std::filesystem::path data_dir(const std::filesystem::path& root) const {
        return data_home ? root / link : root / home / ".local" / "share";
    }
};

inline const LinkedDataDir kLinkedDataDirs[] = {
    {"home a link", "linked-home", "var/home", "linked-home", false},
    {"~/.local a link", "home2/.local", "disk2/local", "home2", false},
    {"data directory a link", "linked-data", "disk2/data", "home", true},
};

// This process's HOME and XDG_DATA_HOME in a linked data directory of its
// own, for the life of the object.
class InLinkedDataDir {
public:
    InLinkedDataDir(const LinkedDataDir& where, const std::filesystem::path& root)
        : home_("HOME", where.home_dir(root).c_str()),
          data_("XDG_DATA_HOME", where.data_home ? (root / where.link).c_str() : nullptr) {
        where.make(root);
    }

private:
    ScopedEnv home_, data_;
};

}  // namespace testing_support
