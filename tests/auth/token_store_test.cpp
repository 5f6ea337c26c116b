/*
 * Tests for the token store, which keeps sign-in values as files in a per-service folder under the
 * user's data directory and refuses places prepared by someone else. The fixture tests go through
 * `platform::path_for`, `read`, `write` and `remove`, then check the folders and files these
 * create on disk. They cover the modes these receive whatever the umask, how each failure is
 * classified by `StoreError::Kind`, and the JSON helpers layered on top of the text calls. Two
 * free tests build hostile or linked data directories through support helpers and check what is
 * refused, logged and left untouched.
 */
#include "auth/token_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "tests/auth/auth_env.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using auth::token_store::StoreError;
using auth_testing::DataDirTest;
using auth_testing::kService;
using auth_testing::mode_of;
using auth_testing::read_file;
using auth_testing::ScopedUmask;
using auth_testing::write_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
namespace fs = std::filesystem;
namespace platform = auth::token_store::platform;

// The fallback directory is chosen in order: `XDG_DATA_HOME`, then `.local/share` under `HOME`,
// then the temporary directory from `TMPDIR`. The app folder is appended in each case.
TEST(FallbackDir, FollowsTheDataDirectoryAndFallsBackToTheTemporaryOne) {
    TempDir tmp;
    const std::string xdg = (tmp.path() / "xdg").string();
    const std::string home = (tmp.path() / "home").string();
    const std::string temp = (tmp.path() / "temp").string();
    // Each case sets or clears the two variables; `expected` is the full folder path the call must
    // return.
    struct Case {
        const char* label;
        const char* xdg;
        const char* home;
        fs::path expected;
    };
    const Case cases[] = {
        {"XDG_DATA_HOME", xdg.c_str(), home.c_str(), tmp.path() / "xdg" / "Pelvane"},
        {"HOME only", nullptr, home.c_str(), tmp.path() / "home" / ".local" / "share" / "Pelvane"},
        {"no data directory", nullptr, nullptr, tmp.path() / "temp" / "Pelvane"},
    };
    // The temporary folder exists before the call, so the last case checks the choice of folder
    // and not whether it was created.
    fs::create_directories(temp);
    // Set once outside the loop, so every case sees the same `TMPDIR` and only the two data
    // variables vary.
    ScopedEnv tmpdir("TMPDIR", temp.c_str());
    for (const Case& c : cases) {
        ScopedEnv x("XDG_DATA_HOME", c.xdg);
        ScopedEnv h("HOME", c.home);
        EXPECT_EQ(auth::token_store::fallback_dir(), c.expected) << c.label;
    }
}

class TokenStore : public DataDirTest {};

TEST_F(TokenStore, PathForMakesOnlyTheMissingFoldersOwnerOnlyWhateverTheUmask) {
    // With a zero umask, any 0700 seen below comes from the store itself and not from the process
    // mask.
    ScopedUmask no_mask(0);
    // The home root and data directory are made 0755 first, so the test can tell folders the call
    // creates from folders that already existed.
    fs::permissions(home_.root(), fs::perms(0755));
    fs::create_directories(data());
    fs::permissions(data(), fs::perms(0755));

    // `path_for` only places the path: it creates the missing folders above the file but not the
    // file itself.
    const fs::path path = platform::path_for(kService, "access_token");

    EXPECT_EQ(path, token_file("access_token"));
    EXPECT_EQ(mode_of(data() / "Pelvane"), 0700u);
    EXPECT_EQ(mode_of(token_dir()), 0700u);
    EXPECT_EQ(mode_of(data()), 0755u) << "an existing folder keeps its mode";
    EXPECT_FALSE(fs::exists(path)) << "placing a file does not create it";
}

TEST_F(TokenStore, PathForMakesEveryMissingParent) {
    // The data directory sits two levels below the home root, so `path_for` must create `a`,
    // `a/b`, the app folder and the service folder, each owner-only.
    ScopedEnv deep("XDG_DATA_HOME", (home_.root() / "a" / "b").c_str());

    platform::path_for(kService, "profile");

    for (const fs::path& dir : {home_.root() / "a", home_.root() / "a" / "b", home_.root() / "a" / "b" / "Pelvane",
                                home_.root() / "a" / "b" / "Pelvane" / std::string(kService)}) {
        EXPECT_EQ(mode_of(dir), 0700u) << dir;
    }
}

TEST_F(TokenStore, AFolderThatCannotBeMadeStillGivesThePathAndFailsQuietly) {
    // A regular file where the data directory should be makes every folder creation fail. The
    // calls below show how each one reports that.
    write_file(data(), "a file where the data directory should be");

    // `path_for` still returns the expected path even though its folders could not be made.
    EXPECT_EQ(platform::path_for(kService, "access_token"), token_file("access_token"));

    auto read = platform::read(kService, "access_token");
    // `read` reports such a failure as `NotFound` rather than `Io`.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), StoreError::Kind::NotFound);
    auto written = platform::write(kService, "access_token", "tok");
    // `write` cannot create the file and reports `Io`.
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), StoreError::Kind::Io);
    // `remove` returns nothing; it only has to return normally here.
    platform::remove(kService, "access_token");
}

TEST_F(TokenStore, ReadGivesTheContentByteForByte) {
    // The contents include an empty string, trailing newlines, a carriage return and non-ASCII
    // bytes; `read` must return each unchanged, with no trimming.
    const std::string contents[] = {"", "tok\n", " spaced \r\n\n", "caf\xc3\xa9 \xf0\x9f\x98\x80"};
    for (const std::string& content : contents) {
        write_file(token_file("access_token"), content);
        auto read = platform::read(kService, "access_token");
        ASSERT_TRUE(read) << content;
        EXPECT_EQ(*read, content);
    }
}

TEST_F(TokenStore, ReadTellsAMissingFileFromAnUnreadableOne) {
    auto missing = platform::read(kService, "access_token");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), StoreError::Kind::NotFound);

    // A directory where the token file should be is unreadable rather than missing, so `read`
    // gives `Io`, not `NotFound`.
    fs::create_directories(token_file("refresh_token"));
    auto folder = platform::read(kService, "refresh_token");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind(), StoreError::Kind::Io);

    // Each string is treated as invalid UTF-8 and must be rejected as `Io` carrying
    // `std::errc::illegal_byte_sequence`, not returned as text.
    for (const char* bytes : {"\xff", "tok\xc0\xaf", "\xed\xa0\x80"}) {
        write_file(token_file("profile"), bytes);
        auto not_utf8 = platform::read(kService, "profile");
        ASSERT_FALSE(not_utf8);
        EXPECT_EQ(not_utf8.error().kind(), StoreError::Kind::Io);
        EXPECT_EQ(not_utf8.error().io_error(), std::errc::illegal_byte_sequence);
    }
}

TEST_F(TokenStore, ReadAndRemoveMakeTheTokenDirectoryToo) {
    (void)platform::read(kService, "access_token");
    EXPECT_EQ(mode_of(token_dir()), 0700u);
    // The folder is deleted between the two calls so that the 0700 checked afterwards comes from
    // `remove` alone.
    fs::remove(token_dir());

    platform::remove(kService, "access_token");
    EXPECT_EQ(mode_of(token_dir()), 0700u);
}

TEST_F(TokenStore, ANewFileIsOwnerOnlyEvenWithoutAUmask) {
    // Even with no umask the new file comes out 0600, so the mode is set by the store itself.
    ScopedUmask no_mask(0);

    ASSERT_TRUE(platform::write(kService, "access_token", "tok-1"));

    EXPECT_EQ(mode_of(token_file("access_token")), 0600u);
    EXPECT_EQ(read_file(token_file("access_token")), "tok-1");
}

TEST_F(TokenStore, AnExistingFileIsTruncatedAndNarrowedToOwnerOnly) {
    // The old content is longer than the new one, so a write that did not truncate would leave a
    // tail of old bytes after "new".
    write_file(token_file("refresh_token"), "a much longer old token\n");
    // The file starts as 0644; a successful write must narrow it to 0600.
    fs::permissions(token_file("refresh_token"), fs::perms(0644));

    ASSERT_TRUE(platform::write(kService, "refresh_token", "new"));

    EXPECT_EQ(read_file(token_file("refresh_token")), "new");
    EXPECT_EQ(mode_of(token_file("refresh_token")), 0600u);
}

TEST_F(TokenStore, RemoveDeletesTheFileAndIgnoresAMissingOne) {
    write_file(token_file("access_token"), "tok");

    platform::remove(kService, "access_token");
    EXPECT_FALSE(fs::exists(token_file("access_token")));
    // A second `remove` on a file that is already gone must also return normally and leave nothing
    // behind.
    platform::remove(kService, "access_token");
    EXPECT_FALSE(fs::exists(token_file("access_token")));
}

TEST_F(TokenStore, WriteJsonThatCannotBeEncodedLeavesTheFileAsItWas) {
    write_file(token_file("profile"), "[null,null,\"dev-1\"]");

    // The array holds a string with a byte that is not valid UTF-8, so encoding fails before the
    // file is opened and the earlier content survives.
    auto written = auth::token_store::write_json(kService, "profile", nlohmann::ordered_json::array({"bad \xff"}));

    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), StoreError::Kind::Json);
    // A `Json` error also carries the underlying JSON error for the caller.
    EXPECT_TRUE(written.error().json_error().has_value());
    EXPECT_EQ(read_file(token_file("profile")), "[null,null,\"dev-1\"]");
}

TEST_F(TokenStore, JsonRoundTripsAsCompactText) {
    ScopedUmask no_mask(0);
    // `ordered_json` keeps insertion order, so "b" is written before "a" and the expected text can
    // be compared byte for byte.
    const nlohmann::ordered_json value = {{"b", 1}, {"a", {nullptr, "x"}}};

    ASSERT_TRUE(auth::token_store::write_json(kService, "profile", value));

    // The encoding is compact, with no spaces or newlines, and the file gets the same 0600 as a
    // text write.
    EXPECT_EQ(read_file(token_file("profile")), R"({"b":1,"a":[null,"x"]})");
    EXPECT_EQ(mode_of(token_file("profile")), 0600u);
    auto read = auth::token_store::read_json<nlohmann::ordered_json>(kService, "profile");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, value);
}

TEST_F(TokenStore, ReadJsonKeepsTheStoreErrorOfTheFile) {
    // `read_json` passes the file's `NotFound` through instead of reporting it as a JSON error.
    auto missing = auth::token_store::read_json<std::string>(kService, "profile");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), StoreError::Kind::NotFound);

    // A valid JSON value followed by extra text is refused as a whole with `Json`.
    write_file(token_file("profile"), "\"text\" trailing");
    auto refused = auth::token_store::read_json<std::string>(kService, "profile");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), StoreError::Kind::Json);

    // A file that is not UTF-8 fails while it is read as text, so the kind stays `Io` and the JSON
    // parser is never reached.
    write_file(token_file("profile"), "\"\xff\"");
    auto not_utf8 = auth::token_store::read_json<std::string>(kService, "profile");
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().kind(), StoreError::Kind::Io);
}

// ---- places that someone else prepared ----

// What a hostile local user leaves where the token files go. Every operation
// then fails as an input/output error, writes, removes and narrows nothing
// anywhere and says in the log which path it refused.
TEST(HostileTokenPlaces, AreRefusedAndNothingIsWrittenAnywhere) {
    using testing_support::Hostility;
    // Each hostile place is a path relative to the data directory: the app folder, the service
    // folder below it, or the `.txt` token file inside it.
    const fs::path root = "Pelvane";
    const fs::path dir = root / std::string(kService);
    const testing_support::HostilePlace cases[] = {
        {"link in place of the token root", Hostility::LinkToFolder, root},
        {"link in place of the token folder", Hostility::LinkToFolder, dir},
        {"link in place of the token file", Hostility::LinkToFile, dir / "access_token.txt"},
        {"dangling link in place of the token file", Hostility::DanglingLink, dir / "access_token.txt"},
        {"token root made first by another user", Hostility::OtherUsersFolder, root},
        {"token folder of another user", Hostility::OtherUsersFolder, dir},
        {"token file of another user", Hostility::OtherUsersFile, dir / "access_token.txt"},
    };
    // The helper builds each case, runs the lambda with the path that must be refused, and returns
    // how many cases it could not set up.
    const int not_run = testing_support::for_each_hostile_place(cases, [](const auto&, const fs::path& refused,
                                                                          const auto&) {
        // The log is captured before the calls so that only the lines these operations add are
        // searched below.
        const std::string log_before = testing_support::captured_log();
        // A refusal is an input/output error, not a missing file.
        const auto expect_io = [](const auto& result, const char* operation) {
            if (result) {
                ADD_FAILURE() << operation << " succeeded";
                return;
            }
            EXPECT_EQ(result.error().kind(), StoreError::Kind::Io) << operation;
        };
        expect_io(platform::read(kService, "access_token"), "read");
        expect_io(platform::write(kService, "access_token", "stolen refresh token"), "write");
        expect_io(auth::token_store::write_json(kService, "access_token", nlohmann::ordered_json::array()),
                  "write_json");
        // `remove` returns no result, so its refusal shows only in the log checked below.
        platform::remove(kService, "access_token");

        // Taking the text after the earlier length isolates the lines logged during this case.
        const std::string logged = testing_support::captured_log().substr(log_before.size());
        EXPECT_NE(logged.find("ERROR [quorvel_desktop_lib::auth]"), std::string::npos) << logged;
        // The message must name the exact refused path followed by ": ", so each case checks which
        // place the store rejected.
        EXPECT_NE(logged.find("refusing to use " + refused.string() + ": "), std::string::npos) << logged;
    });
    // The test skips only after the cases that could be built have run; the others need root to
    // hand a folder to another user.
    if (not_run > 0) GTEST_SKIP() << not_run << " cases need root to give a folder to another user";
}

// A home or data directory reached through the user's own links keeps the
// sign-in files like any other; a link as the token file itself stays refused.
TEST(LinkedTokenPlaces, LinksAboveTheTokenFolderAreFollowedButALinkAsTheFileIsRefused) {
    for (const auto& c : testing_support::kLinkedDataDirs) {
        SCOPED_TRACE(c.what);
        const TempDir place;
        // The helper reaches the data directory through the user's own links for this case and
        // undoes that when it goes out of scope.
        const testing_support::InLinkedDataDir linked(c, place.path());

        ASSERT_TRUE(platform::write(kService, "access_token", "token through a link"));
        const auto read = platform::read(kService, "access_token");
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, "token through a link");
        const fs::path file = platform::path_for(kService, "access_token");
        // `symlink_status` does not follow links, so this checks that the store wrote a plain file
        // and not a link.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));

        const testing_support::Victim victim(place.path() / "victim");
        fs::remove(file);
        // The token file is replaced by a link to a file elsewhere; both `read` and `write` must
        // fail and the target's content must stay as it was.
        fs::create_symlink(victim.file(), file);
        EXPECT_FALSE(platform::read(kService, "access_token"));
        EXPECT_FALSE(platform::write(kService, "access_token", "stolen"));
        EXPECT_TRUE(victim.untouched());
    }
}

TEST_F(TokenStore, FoldersAndFilesOfTheUserAreKeptWhateverTheirModeAndNarrowed) {
    // The folders and file belong to the user but are too open (0777, 0755, 0666).
    write_file(token_file("access_token"), "tok");
    fs::permissions(data() / "Pelvane", fs::perms(0777));
    fs::permissions(token_dir(), fs::perms(0755));
    fs::permissions(token_file("access_token"), fs::perms(0666));

    // A plain `read` keeps them and narrows all three to owner-only while still returning the
    // content.
    auto read = platform::read(kService, "access_token");

    ASSERT_TRUE(read);
    EXPECT_EQ(*read, "tok");
    EXPECT_EQ(mode_of(data() / "Pelvane"), 0700u);
    EXPECT_EQ(mode_of(token_dir()), 0700u);
    EXPECT_EQ(mode_of(token_file("access_token")), 0600u);
}

}  // namespace
