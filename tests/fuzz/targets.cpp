/*
 * Implements the three fuzz targets, each of which wraps its checks in guarded so that an
 * exception becomes a reported rule instead of escaping. bridge_message parses a page message,
 * then checks an accepted invoke's arguments and the answer built from them. json_records parses
 * JSON, reads it untyped and as three records, and sends each record through a write and a second
 * read. token_files writes the input as every token file under root, loads the persisted state,
 * and compares it with what the text alone implies, then saves it and loads it again.
 */
#include "tests/fuzz/targets.hpp"

#include "auth/records.hpp"
#include "auth/persisted_state.hpp"
#include "auth/token_store.hpp"
#include "framework/bridge_protocol.hpp"
#include "support/json_read.hpp"
#include "support/utf8.hpp"

#include <exception>
#include <fstream>
#include <utility>
#include <vector>

namespace fuzz {
namespace {

namespace json = support::json;

// Iteratively, so a value too deep for recursion is measured all the same.
template <class J>
std::size_t depth_of(const J& value) {
    // Only structured values add a level, and the root counts as 1: [[1]] gives 2, and a scalar
    // root gives 0.
    std::size_t deepest = 0;
    std::vector<std::pair<const J*, std::size_t>> pending{{&value, 1}};
    while (!pending.empty()) {
        auto [current, depth] = pending.back();
        pending.pop_back();
        if (!current->is_structured()) continue;
        deepest = std::max(deepest, depth);
        for (const auto& child : *current) pending.push_back({&child, depth + 1});
    }
    return deepest;
}

// A record read from the input must read back the same from its own writing.
template <class T>
std::optional<std::string> round_trips(const json::Value& root, const char* name) {
    // A root that is not this record is no failure; only a record that was read must come back the
    // same.
    auto first = json::read<T>(root);
    if (!first) return std::nullopt;
    auto text = json::to_compact(auth::to_ordered_json(*first));
    // Writing goes through to_ordered_json and compact text; a failure to write is itself a broken
    // rule.
    if (!text) return std::string(name) + " read but not written: " + text.error().text();
    auto again = json::read<T>(*text);
    if (!again) return std::string(name) + " written as " + *text + " but not read back: " + again.error().text();
    if (!(*again == *first)) return std::string(name) + " changed on its way through " + *text;
    return std::nullopt;
}

template <class F>
Outcome guarded(F&& body) {
    try {
        return body();
    } catch (const std::exception& error) {
        return {false, std::string("threw: ") + error.what()};
    } catch (...) {
        return {false, std::string("threw something")};
    }
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    // trunc makes each input replace the previous one whole, and the temporary stream closes at
    // the end of this statement, so the file is complete before anything loads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

Outcome bridge_message(const std::string& input) {
    return guarded([&]() -> Outcome {
        // Only these two event commands are admitted; being static, the list is built once across
        // all runs.
        static const std::vector<std::string> allowed = {"event.listen", "event.unlisten"};
        auto request = framework::detail::parse_bridge_request(input, allowed);
        if (!request) {
            // A refusal must carry a reason, so an empty error text counts as a broken rule.
            if (request.error().empty()) return {false, std::string("a refusal without a reason")};
            return {false, std::nullopt};
        }
        if (auto* invoke = std::get_if<framework::detail::InvokeRequest>(&request.value())) {
            if (!invoke->args.is_object()) return {true, std::string("arguments that are not an object")};
            // The arguments must stay strictly shallower than kMaxDepth.
            if (depth_of(invoke->args) >= json::kMaxDepth)
                return {true, "arguments nested " + std::to_string(depth_of(invoke->args)) + " deep"};
            // The answer to the page: always one JSON text, whatever the strings hold.
            auto answer = framework::Json::parse(framework::detail::answer_value(invoke->args), nullptr, false);
            if (answer.is_discarded()) return {true, std::string("an answer that is not JSON")};
        }
        return {true, std::nullopt};
    });
}

Outcome json_records(const std::string& input) {
    return guarded([&]() -> Outcome {
        auto document = json::parse(input);
        // Text that does not parse is a plain refusal and not a failure.
        if (!document) return {false, std::nullopt};
        const json::Value root = document->root();
        auto untyped = json::read<nlohmann::json>(root);
        if (!untyped) return {true, "untyped read refused a parsed text: " + untyped.error().text()};
        if (depth_of(*untyped) > json::kMaxDepth) return {true, std::string("a value deeper than the limit")};
        // All three record types are tried on the same root, and the first broken rule is
        // returned.
        for (auto failure : {round_trips<state::UserProfile>(root, "UserProfile"),
                             round_trips<state::WorkspaceSummary>(root, "WorkspaceSummary"),
                             round_trips<auth::ProfileTriple>(root, "profile")}) {
            if (failure) return {true, failure};
        }
        return {true, std::nullopt};
    });
}

Outcome token_files(const std::string& input, const std::filesystem::path& root) {
    return guarded([&]() -> Outcome {
        const auto folder = root / "Pelvane" / "com.quorvel.desktop";
        std::filesystem::create_directories(folder);
        // All three files get the same bytes, so one input exercises both the tokens and the
        // profile.
        for (const char* name : {"access_token", "refresh_token", "profile"})
            write_file(folder / (std::string(name) + ".txt"), input);

        state::AuthState loaded = auth::load_persisted();
        const bool utf8 = support::is_valid_utf8(input);
        // A token is expected only when the input is valid UTF-8; any other input must leave both
        // tokens empty.
        const std::optional<std::string> token = utf8 ? std::optional<std::string>(input) : std::nullopt;
        if (loaded.access_token != token || loaded.refresh_token != token)
            return {false, std::string("a token file did not read back byte for byte")};

        auto profile = json::read<auth::ProfileTriple>(input);
        const bool accepted = utf8 && profile.ok();
        // The loaded user, workspace and device_id, taken as a tuple, must equal the record read
        // from the same text.
        if (accepted && std::tie(loaded.user, loaded.workspace, loaded.device_id) != *profile)
            return {true, std::string("the profile read from the file differs from the record read from its text")};
        // When the profile is refused, all three account fields must be empty.
        if (!accepted && (loaded.user || loaded.workspace || loaded.device_id))
            return {false, std::string("a refused profile left account data behind")};

        // What was loaded is saved and loads again unchanged.
        auth::save_persisted(loaded);
        if (!(auth::load_persisted() == loaded))
            return {accepted, std::string("the state did not survive being saved and loaded")};
        // accepted follows the profile alone, so only inputs that form a valid profile join the
        // fuzzer's pool.
        return {accepted, std::nullopt};
    });
}

}  // namespace fuzz
