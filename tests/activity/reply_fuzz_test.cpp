// A random-mutation harness over everything the probe and the installer read
// from outside: tool replies, X11 property bytes and the GNOME setting. Kept
// brief so that it runs with every test pass; the seed is fixed per run of a
// parser and printed on failure.
#include "activity/platform_linux/gnome_extension_setup.hpp"
#include "activity/platform_linux/tool_replies.hpp"
#include "activity/platform_linux/x11_properties.hpp"
#include "session/companion_extension.hpp"
#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using activity::ActiveWindow;

// Mutated inputs per parser, tried after the seeds; the loop in fuzz ends at the first failure, so
// one broken parser does not fill the log with thousands of failures.
constexpr int kRounds = 20000;

// Pieces that mutate inserts: quotes and escapes, brackets, a NUL (the s suffix keeps it, where a
// plain "\0" literal would give an empty string), lone and cut-off UTF-8 sequences, a lone
// surrogate escape, and fragments of the JSON and GVariant forms the parsers read.
const std::vector<std::string> kTokens = {"'", "\"", "\\", "\\'", "\\\\", "{", "}", "[", "]", ",", ":", "\0"s,
                                          "\xff", "\xc3", "\xe2\x80", "\\u", "\\ud800", "true", "null", "\"app\"",
                                          "\"focused\":true", "\"nodes\":[", "@as", " ", "\n"};

// Applies one to four random edits to a copy of `s`: overwrite a byte, insert a token, erase up to
// 8 bytes, truncate, duplicate up to 16 bytes in place, or insert a 7-bit byte.
std::string mutate(std::string s, std::mt19937& rng) {
    const int steps = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < steps; ++i) {
        // pos may equal size so that inserts can land at the end; on an empty string it is 0, and
        // only the inserting cases change anything.
        const std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % 6) {
            case 0: if (!s.empty() && pos < s.size()) s[pos] = static_cast<char>(rng()); break;
            case 1: s.insert(pos, kTokens[rng() % kTokens.size()]); break;
            case 2: if (pos < s.size()) s.erase(pos, 1 + rng() % 8); break;
            case 3: s.resize(pos); break;
            case 4: if (pos < s.size()) s.insert(pos, s.substr(pos, 1 + rng() % 16)); break;
            default: s.insert(pos, 1, static_cast<char>(rng() % 128)); break;
        }
    }
    return s;
}

// The rules every parsed window must keep: a nonempty app name, a title that is either absent or
// nonempty, and no bundle id. A parser that returns nothing passes; PrintToString shows NULs and
// high bytes of the input escaped.
void check_window(const std::optional<ActiveWindow>& w, const std::string& input) {
    if (!w) return;
    EXPECT_FALSE(w->app_name.empty()) << testing::PrintToString(input);
    if (w->window_title) {
        EXPECT_FALSE(w->window_title->empty()) << testing::PrintToString(input);
    }
    EXPECT_FALSE(w->app_bundle_id);
}

// The seeds go through `check` unchanged first, then up to kRounds mutations of randomly picked
// seeds.
void fuzz(const std::vector<std::string>& seeds, const std::function<void(const std::string&)>& check) {
    std::mt19937 rng(std::random_device{}());
    // A fresh seed is drawn and set again, so the whole run follows from the number that
    // SCOPED_TRACE adds to any failure.
    const auto seed = rng();
    rng.seed(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (const auto& s : seeds) check(s);
    for (int i = 0; i < kRounds && !::testing::Test::HasFailure(); ++i) check(mutate(seeds[rng() % seeds.size()], rng));
}

TEST(ReplyFuzz, GdbusFocusedReply) {
    fuzz({R"(('{"app":"Files","title":"It\u0027s"}',))", R"(('{"app":"Term","title":"Bob\'s \\ shell"}',))"},
         [](const std::string& in) {
             check_window(activity::platform_linux::parse_focused_reply(in), in);
             const auto s = session::extension_reply_string(in);
             if (s) {
                 EXPECT_TRUE(support::is_valid_utf8(*s));
             }
         });
}

TEST(ReplyFuzz, HyprlandReply) {
    fuzz({R"({"class":"kitty","title":"vim","pid":3,"workspace":{"id":1}})"},
         [](const std::string& in) { check_window(activity::platform_linux::parse_hyprland_reply(in), in); });
}

TEST(ReplyFuzz, SwayTree) {
    // A focused node nested two levels deep with a null app_id and an X11 class, and a focused
    // floating node that has neither.
    fuzz({R"({"nodes":[{"nodes":[{"focused":false,"app_id":"a"},{"focused":true,"app_id":null,)"
          R"("window_properties":{"class":"X"},"name":"t"}]}],"floating_nodes":[{"focused":true}]})"},
         [](const std::string& in) { check_window(activity::platform_linux::parse_sway_tree(in), in); });
}

TEST(ReplyFuzz, X11PropertyBytes) {
    using namespace activity::platform_linux;
    // The four property readers get the same bytes; each must return nothing or a nonempty, valid
    // UTF-8 string.
    fuzz({"inst\0Class\0"s, "Title \xe2\x80\x94 x"s, "\0\0name\0"s}, [](const std::string& in) {
        for (const auto& r : {app_name_from_wm_class(in), app_name_from_comm(in), title_from_net_wm_name(in),
                              title_from_wm_name(in)}) {
            if (!r) continue;
            EXPECT_FALSE(r->empty());
            EXPECT_TRUE(support::is_valid_utf8(*r)) << testing::PrintToString(in);
        }
    });
}

TEST(ReplyFuzz, EnabledExtensionsSetting) {
    const std::string uuid(session::kExtensionUuid);
    // However the setting text is mangled, the rebuilt list must start with [' and end with the
    // extension's uuid as its last entry.
    fuzz({"['a@b.org', 'c@d.org']\n", "@as []\n"}, [&](const std::string& in) {
        const auto out = activity::platform_linux::rebuild_enabled_extensions(support::utf8_lossy(in), uuid);
        EXPECT_TRUE(out.starts_with("['") && out.ends_with(uuid + "']")) << testing::PrintToString(in);
    });
}

TEST(ReplyFuzz, LossyUtf8IsAlwaysValidAndKeepsValidText) {
    // The seed mixes two-, three- and four-byte sequences; the lossy output must always be valid
    // UTF-8 and must equal any input that was already valid.
    fuzz({"caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\x94"s}, [](const std::string& in) {
        const auto out = support::utf8_lossy(in);
        EXPECT_TRUE(support::is_valid_utf8(out)) << testing::PrintToString(in);
        if (support::is_valid_utf8(in)) {
            EXPECT_EQ(out, in);
        }
    });
}

}  // namespace
