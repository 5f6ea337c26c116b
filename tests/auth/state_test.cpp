/*
 * Exercises load_persisted and save_persisted against real files in a private data directory. Two
 * files hold the raw token bytes. A third holds the user, workspace and device id as a compact
 * three-element JSON array. The tests cover a first load creating owner-only directories, sign-out
 * writing three nulls and deleting the tokens, byte-exact round trips, and partial or refused
 * input loading what it can. They also cover file modes under any umask and the fallback location
 * when no data directory is set.
 */
#include "auth/persisted_state.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/auth/auth_env.hpp"

namespace {

using auth_testing::DataDirTest;
using auth_testing::kService;
using auth_testing::mode_of;
using auth_testing::read_file;
using auth_testing::ScopedUmask;
using auth_testing::write_file;
using testing_support::ScopedEnv;
namespace fs = std::filesystem;

// The sixteen-byte profile that a signed-out state writes.
constexpr const char* kSignedOutProfile = "[null,null,null]";

state::UserProfile ada() { return {"u-1", "ada@example.com", "Ada Lovelace", "https://img.example.com/a.png", "UTC"}; }
state::WorkspaceSummary analytical() { return {"w-1", "Analytical", "analytical", "admin", "pro"}; }

class PersistedState : public DataDirTest {
protected:
    // Token files hold raw bytes with no trailing newline.
    void write_tokens() {
        write_file(token_file("access_token"), "acc");
        write_file(token_file("refresh_token"), "ref");
    }
    // label names the case in failure output, since a caller loops over several profile texts.
    void expect_only_tokens(const state::AuthState& state, const std::string& label) {
        EXPECT_EQ(state.access_token, "acc") << label;
        EXPECT_EQ(state.refresh_token, "ref") << label;
        EXPECT_FALSE(state.user) << label;
        EXPECT_FALSE(state.workspace) << label;
        EXPECT_FALSE(state.device_id) << label;
    }
};

TEST_F(PersistedState, FirstLoadMakesTheTokenDirectoryAndWritesNothing) {
    // With nothing on disk, every field loads as none.
    EXPECT_EQ(auth::load_persisted(), state::AuthState{});

    // Both the token directory and the data directory above it are created owner-only, and the
    // load writes no file.
    EXPECT_EQ(mode_of(token_dir()), 0700u);
    EXPECT_EQ(mode_of(data()), 0700u);
    EXPECT_TRUE(fs::is_empty(token_dir()));
}

TEST_F(PersistedState, SavingTheSignedOutStateDeletesTheTokensAndWritesThreeNulls) {
    write_tokens();
    // A stale profile with a device id must be overwritten: saving the signed-out state clears the
    // device id as well.
    write_file(token_file("profile"), R"([{"id":"u-1","email":"e","full_name":"n"},null,"dev-1"])");

    auth::save_persisted(state::AuthState{});

    EXPECT_FALSE(fs::exists(token_file("access_token")));
    EXPECT_FALSE(fs::exists(token_file("refresh_token")));
    const std::string profile = read_file(token_file("profile"));
    EXPECT_EQ(profile, kSignedOutProfile);
    // The length check ensures no trailing newline or whitespace is added.
    EXPECT_EQ(profile.size(), 16u);
    EXPECT_EQ(auth::load_persisted(), state::AuthState{});
}

TEST_F(PersistedState, AFullStateIsWrittenByteForByteInKeyOrderAndLoadsBack) {
    const state::AuthState full{"acc.token", "ref.token", ada(), analytical(), "dev-1"};

    auth::save_persisted(full);

    EXPECT_EQ(read_file(token_file("access_token")), "acc.token");
    EXPECT_EQ(read_file(token_file("refresh_token")), "ref.token");
    // Keys appear in field order, not sorted, following the record JSON rules.
    EXPECT_EQ(read_file(token_file("profile")),
              R"([{"id":"u-1","email":"ada@example.com","full_name":"Ada Lovelace",)"
              R"("avatar_url":"https://img.example.com/a.png","timezone":"UTC"},)"
              R"({"id":"w-1","name":"Analytical","slug":"analytical","role":"admin","plan":"pro"},"dev-1"])");
    EXPECT_EQ(auth::load_persisted(), full);
}

TEST_F(PersistedState, AUserWithoutWorkspaceOrDeviceWritesNullsForThem) {
    const state::AuthState state{"acc", "ref", state::UserProfile{"u-1", "e@x", "N", std::nullopt, std::nullopt}, std::nullopt,
                          std::nullopt};

    auth::save_persisted(state);

    EXPECT_EQ(read_file(token_file("profile")),
              R"([{"id":"u-1","email":"e@x","full_name":"N","avatar_url":null,"timezone":null},null,null])");
    EXPECT_EQ(auth::load_persisted(), state);
}

TEST_F(PersistedState, TokensAreLoadedExactlyAsStored) {
    // A trailing newline is kept, not trimmed.
    write_file(token_file("access_token"), "acc\n");
    write_file(token_file("refresh_token"), "");

    const state::AuthState state = auth::load_persisted();

    EXPECT_EQ(state.access_token, "acc\n");
    EXPECT_EQ(state.refresh_token, "") << "an empty file is a present, empty token";
    EXPECT_FALSE(state.user);
}

TEST_F(PersistedState, AnUnreadableTokenIsNoneAndTheRestStillLoads) {
    // Invalid UTF-8 in one token and a directory in place of the other each load as none. Neither
    // stops the profile from loading.
    write_file(token_file("access_token"), "acc\xff");
    fs::create_directories(token_file("refresh_token"));
    write_file(token_file("profile"), R"([null,null,"dev-1"])");

    const state::AuthState state = auth::load_persisted();

    EXPECT_FALSE(state.access_token);
    EXPECT_FALSE(state.refresh_token);
    EXPECT_EQ(state.device_id, "dev-1");
}

TEST_F(PersistedState, ARefusedProfileLoadsNoneOfItsPartsButTheTokens) {
    // The profile loads all or nothing. Each text here drops user, workspace and device id
    // together while the tokens still load: wrong length, an object, non-JSON, a user without
    // email, trailing text, four elements, an unclosed array, and an empty file.
    const char* refused[] = {
        R"([null,null])",
        R"({"user":null,"workspace":null,"device_id":"dev-1"})",
        "not json",
        R"([{"id":"u-1","full_name":"N"},{"id":"w-1","name":"A","slug":"a","role":"r"},"dev-1"])",
        R"([{"id":"u-1","email":"e","full_name":"N"},{"id":"w-1","name":"A","slug":"a","role":"r"},"dev-1"] x)",
        R"([{"id":"u-1","email":"e","full_name":"N"},null,"dev-1",null])",
        R"([{"id":"u-1","email":"e","full_name":"N"},null,"dev-1")",
        "",
    };
    write_tokens();
    for (const char* text : refused) {
        write_file(token_file("profile"), text);
        expect_only_tokens(auth::load_persisted(), text);
    }
    // A missing profile file behaves like a refused one.
    fs::remove(token_file("profile"));
    expect_only_tokens(auth::load_persisted(), "no profile file");
}

TEST_F(PersistedState, AProfileOnSeveralLinesWithExtraKeysLoads) {
    // Pretty-printed, with keys out of order and unknown nested keys; layout and extra keys are
    // ignored.
    write_file(token_file("profile"),
               "[\n  {\n    \"timezone\": null,\n    \"full_name\": \"Ada Lovelace\",\n    \"email\": \"ada@example.com\","
               "\n    \"id\": \"u-1\",\n    \"last_seen\": {\"at\": [1, 2]}\n  },\n"
               "  {\"id\": \"w-1\", \"name\": \"Analytical\", \"slug\": \"analytical\", \"role\": \"admin\", "
               "\"seats\": 3},\n  \"dev-1\"\n]\n");

    const state::AuthState state = auth::load_persisted();

    EXPECT_EQ(state.user, (state::UserProfile{"u-1", "ada@example.com", "Ada Lovelace", std::nullopt, std::nullopt}));
    EXPECT_EQ(state.workspace, (state::WorkspaceSummary{"w-1", "Analytical", "analytical", "admin", std::nullopt}));
    EXPECT_EQ(state.device_id, "dev-1");
    EXPECT_FALSE(state.access_token);
}

TEST_F(PersistedState, TwoNullsAndADeviceIdLoadTheDeviceIdAlone) {
    write_file(token_file("profile"), R"([null,null,"dev-1"])");

    EXPECT_EQ(auth::load_persisted(), (state::AuthState{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "dev-1"}));
}

TEST_F(PersistedState, AWideTokenFileIsReadAndNarrowedAtTheNextSave) {
    write_file(token_file("access_token"), "acc");
    // 0644 lets group and others read the file. The load still reads it, and the following save
    // rewrites it as 0600.
    fs::permissions(token_file("access_token"), fs::perms(0644));

    state::AuthState state = auth::load_persisted();
    ASSERT_EQ(state.access_token, "acc");
    auth::save_persisted(state);

    EXPECT_EQ(mode_of(token_file("access_token")), 0600u);
    EXPECT_EQ(read_file(token_file("access_token")), "acc");
}

TEST_F(PersistedState, NewFilesAreOwnerOnlyEvenWithoutAUmask) {
    // With the umask cleared, no permission bits are masked off, so the 0700 and 0600 modes must
    // come from the save itself.
    ScopedUmask no_mask(0);

    auth::save_persisted(state::AuthState{"acc", "ref", ada(), std::nullopt, std::nullopt});

    EXPECT_EQ(mode_of(token_dir()), 0700u);
    for (const char* name : {"access_token", "refresh_token", "profile"}) {
        EXPECT_EQ(mode_of(token_file(name)), 0600u) << name;
    }
}

TEST_F(PersistedState, AProfileThatCannotBeEncodedLeavesTheOldFileButTheTokensAreWritten) {
    write_file(token_file("profile"), R"([null,null,"dev-1"])");

    // A lone 0xc3 byte is a truncated UTF-8 sequence, so the profile cannot be encoded. The token
    // files are still written, and the old profile with its older device id stays in place.
    auth::save_persisted(state::AuthState{"acc", "ref", state::UserProfile{"u-1", "e", "bad \xc3", std::nullopt, std::nullopt}, std::nullopt, "dev-2"});

    EXPECT_EQ(read_file(token_file("access_token")), "acc");
    EXPECT_EQ(read_file(token_file("refresh_token")), "ref");
    EXPECT_EQ(read_file(token_file("profile")), R"([null,null,"dev-1"])");
}

TEST(PersistedStateWithoutDataDir, LivesUnderTheTemporaryDirectory) {
    testing_support::TempDir tmp;
    // With neither XDG_DATA_HOME nor HOME set, the files go under TMPDIR and carry a .txt suffix.
    ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    const fs::path dir = tmp.path() / "Pelvane" / std::string(kService);

    auth::save_persisted(state::AuthState{"acc", std::nullopt, std::nullopt, std::nullopt, "dev-1"});

    EXPECT_EQ(read_file(dir / "access_token.txt"), "acc");
    EXPECT_EQ(read_file(dir / "profile.txt"), R"([null,null,"dev-1"])");
    // An absent refresh token means no file at all, not an empty one.
    EXPECT_FALSE(fs::exists(dir / "refresh_token.txt"));
    EXPECT_EQ(auth::load_persisted().device_id, "dev-1");
}

}  // namespace
