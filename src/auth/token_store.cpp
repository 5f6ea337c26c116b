/*
 * Keeps small text files under a root folder in the user data directory, or the temporary
 * directory, with one folder per service and one file per name. read, write and remove each open
 * the service folder through the private_files helpers first, then act on the file relative to
 * that open folder. write_json encodes the value before handing the text to write. Errors become
 * StoreError: on read, a missing folder or file is NotFound and everything else is Io, and
 * io_error logs refusals reported by the helpers.
 */
#include "auth/token_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "support/log.hpp"
#include "support/paths.hpp"
#include "support/private_files.hpp"
#include "support/utf8.hpp"

namespace auth::token_store {

namespace {

namespace fs = std::filesystem;
namespace pf = support::private_files;

constexpr std::string_view kRootName = "Pelvane";

// Must be called right after the failing call, before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// For example, "token" becomes "token.txt".
std::string file_name(std::string_view name) { return std::string(name) + ".txt"; }

// A refusal means someone else prepared the place of the files: that is said
// in the log, while every other failure of the files stays as quiet as ever.
StoreError io_error(const pf::Error& e) {
    if (e.refused) LOG_ERROR(support::log::kAuth, "Signed-in state not kept in files: {}", e.text);
    return StoreError::io(e.code);
}

pf::Result<pf::Dir> open_token_dir(std::string_view service) {
    return pf::open_dir(support::paths::data_dir_or_temp(), fs::path(kRootName) / fs::path(service));
}

support::Result<std::string, StoreError> read_all(int fd) {
    std::string content;
    char buffer[4096];
    for (;;) {
        // A result of 0 is end of file and ends the loop; EINTR retries the read; any other error
        // discards the bytes already read.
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
        // write may take fewer bytes than offered. For example, with 10 bytes left and 6 written,
        // remove_prefix leaves 4 for the next call.
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n >= 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
        } else if (errno != EINTR) {
            return support::err(StoreError::io(last_error()));
        }
    }
    return support::ok();
}

// ENOENT or ENOTDIR: the file, or a folder on its way, is not there.
bool is_missing(const pf::Error& e) {
    return e.code == std::errc::no_such_file_or_directory || e.code == std::errc::not_a_directory;
}

}  // namespace

fs::path fallback_dir() { return support::paths::data_dir_or_temp() / kRootName; }

namespace platform {

fs::path path_for(std::string_view service, std::string_view name) {
    (void)open_token_dir(service);
    return fallback_dir() / fs::path(service) / file_name(name);
}

support::Result<std::string, StoreError> read(std::string_view service, std::string_view name) {
    auto dir = open_token_dir(service);
    if (!dir) {
        // A missing folder means nothing was ever stored, so it is NotFound just like a missing
        // file.
        if (is_missing(dir.error())) return support::err(StoreError::not_found());
        return support::err(io_error(dir.error()));
    }
    auto fd = pf::open_file(*dir, file_name(name), O_RDONLY);
    if (!fd) {
        if (is_missing(fd.error())) return support::err(StoreError::not_found());
        return support::err(io_error(fd.error()));
    }
    auto content = read_all(fd->get());
    if (!content) return content;
    // Checked only after the whole content is read. Invalid bytes yield an Io error and the text
    // is never returned.
    if (!support::is_valid_utf8(*content)) {
        return support::err(StoreError::io(std::make_error_code(std::errc::illegal_byte_sequence)));
    }
    return content;
}

support::Status<StoreError> write(std::string_view service, std::string_view name, std::string_view text) {
    auto dir = open_token_dir(service);
    // write has no NotFound case: any failure to reach the folder is Io.
    if (!dir) return support::err(io_error(dir.error()));
    // Created owner-only, so the token is never readable by others, not even briefly.
    auto fd = pf::open_file(*dir, file_name(name), O_WRONLY | O_CREAT | O_TRUNC);
    if (!fd) return support::err(io_error(fd.error()));
    auto written = write_all(fd->get(), text);
    if (!written) return written;
    // close is checked because on some file systems a write error is reported only when the file
    // is closed.
    if (fd->close() != 0) return support::err(StoreError::io(last_error()));
    return support::ok();
}

void remove(std::string_view service, std::string_view name) {
    auto dir = open_token_dir(service);
    if (!dir) {
        (void)io_error(dir.error());
        return;
    }
    // Relative to the folder held open: a link swapped in for it cannot lead elsewhere.
    if (auto removed = pf::remove_file(*dir, file_name(name)); !removed) (void)io_error(removed.error());
}

}  // namespace platform

support::Status<StoreError> write_json(std::string_view service, std::string_view name,
                                       const nlohmann::ordered_json& value) {
    auto text = support::json::to_compact(value);
    if (!text) return support::err(StoreError::json(std::move(text).error()));
    return platform::write(service, name, *text);
}

}  // namespace auth::token_store
