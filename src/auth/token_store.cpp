#include "auth/token_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "support/paths.hpp"
#include "support/utf8.hpp"

namespace auth::token_store {

namespace {

namespace fs = std::filesystem;

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

std::error_code last_error() { return {errno, std::generic_category()}; }

class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now, so that a late write error that close reports is not lost.
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

// Folders that already exist keep their mode; only the ones made here are
// owner-only. mkdir's own mode is used rather than create_directories,
// which would make them as wide as the umask allows.
void make_owner_only_dirs(const fs::path& dir) {
    fs::path prefix;
    for (const fs::path& part : dir) {
        prefix /= part;
        struct stat st {};
        if (::stat(prefix.c_str(), &st) == 0) continue;
        if (errno != ENOENT) return;
        if (::mkdir(prefix.c_str(), kDirMode) != 0 && errno != EEXIST) return;
    }
}

support::Result<std::string, StoreError> read_all(int fd) {
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return content;
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
        } else if (errno != EINTR) {
            return support::err(StoreError::io(last_error()));
        }
    }
}

support::Status<StoreError> write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n >= 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
        } else if (errno != EINTR) {
            return support::err(StoreError::io(last_error()));
        }
    }
    return support::ok();
}

}  // namespace

fs::path fallback_dir() { return support::paths::data_dir_or_temp() / "Pelvane"; }

namespace platform {

fs::path path_for(std::string_view service, std::string_view name) {
    const fs::path dir = fallback_dir() / fs::path(service);
    make_owner_only_dirs(dir);
    return dir / (std::string(name) + ".txt");
}

support::Result<std::string, StoreError> read(std::string_view service, std::string_view name) {
    const fs::path path = path_for(service, name);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        // ENOTDIR: a file stands where a folder of the path should be, so this file cannot exist either.
        if (errno == ENOENT || errno == ENOTDIR) return support::err(StoreError::not_found());
        return support::err(StoreError::io(last_error()));
    }
    auto content = read_all(fd.get());
    if (!content) return content;
    if (!support::is_valid_utf8(*content)) {
        return support::err(StoreError::io(std::make_error_code(std::errc::illegal_byte_sequence)));
    }
    return content;
}

support::Status<StoreError> write(std::string_view service, std::string_view name, std::string_view text) {
    const fs::path path = path_for(service, name);
    // Created owner-only, so the token is never readable by others, not even briefly.
    UniqueFd fd(::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, kFileMode));
    if (!fd.valid()) return support::err(StoreError::io(last_error()));
    // An existing file keeps its old mode through open; a stricter umask may have narrowed a new one.
    if (::fchmod(fd.get(), kFileMode) != 0) return support::err(StoreError::io(last_error()));
    auto written = write_all(fd.get(), text);
    if (!written) return written;
    if (fd.close() != 0) return support::err(StoreError::io(last_error()));
    return support::ok();
}

void remove(std::string_view service, std::string_view name) {
    const fs::path path = path_for(service, name);
    ::unlink(path.c_str());
}

}  // namespace platform

support::Status<StoreError> write_json(std::string_view service, std::string_view name,
                                       const nlohmann::ordered_json& value) {
    auto text = support::json::to_compact(value);
    if (!text) return support::err(StoreError::json(std::move(text).error()));
    return platform::write(service, name, *text);
}

}  // namespace auth::token_store
