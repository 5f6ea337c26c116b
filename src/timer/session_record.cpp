/*
 * Writes a running session and its last-alive time as compact JSON stored under the prefixed key,
 * and reads such text back. Writers stamp the current time and force running on. The reader
 * accepts only an object with every field present as text or null, a non-null local id and
 * last-alive time, and an integer idle count in the signed 64-bit range. Save uses put, refresh
 * uses update, and remove deletes by key.
 */
#include "timer/session_record.hpp"

#include "support/time.hpp"

#include <nlohmann/json.hpp>

namespace timer {

namespace {

nlohmann::ordered_json text_or_null(const std::optional<std::string>& v) {
    // An empty value becomes JSON null, which `read_text` turns back into none.
    return v ? nlohmann::ordered_json(*v) : nullptr;
}

// A text member, null as none; false when the member is missing or of another type.
bool read_text(const nlohmann::json& object, const char* key, std::optional<std::string>& out) {
    const auto it = object.find(key);
    // A missing member fails the whole read, so a record with any field dropped is rejected.
    if (it == object.end()) return false;
    if (it->is_null()) {
        out.reset();
        return true;
    }
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

SessionRecord alive_now(const state::TimerState& session) {
    // The session is copied and stamped alive at the current time; running is forced to true
    // whatever the copy holds.
    SessionRecord record{session, support::time::now_rfc3339()};
    record.session.running = true;
    return record;
}

}  // namespace

std::string session_record_key(std::string_view local_id) {
    return std::string(kSessionRecordPrefix) + std::string(local_id);
}

std::string session_record_text(const SessionRecord& r) {
    const auto& s = r.session;
    const nlohmann::ordered_json value = {{"local_id", text_or_null(s.local_id)},
                                          {"server_id", text_or_null(s.session_id)},
                                          {"started_at", text_or_null(s.started_at_iso)},
                                          {"project_id", text_or_null(s.project_id)},
                                          {"task_id", text_or_null(s.task_id)},
                                          {"idle_seconds", s.idle_seconds_accumulated},
                                          {"last_alive_at", r.last_alive_at}};
    // The fields come from the server and the page: replace what is not UTF-8
    // rather than lose the record.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<SessionRecord> read_session_record(std::string_view text) {
    const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return std::nullopt;
    SessionRecord r;
    auto& s = r.session;
    std::optional<std::string> last_alive;
    // A null `local_id` or `last_alive_at` is read without error, so each is checked on its own: a
    // record needs both.
    if (!read_text(value, "local_id", s.local_id) || !s.local_id || !read_text(value, "server_id", s.session_id) ||
        !read_text(value, "started_at", s.started_at_iso) || !read_text(value, "project_id", s.project_id) ||
        !read_text(value, "task_id", s.task_id) || !read_text(value, "last_alive_at", last_alive) || !last_alive)
        return std::nullopt;
    const auto idle = value.find("idle_seconds");
    if (idle == value.end() || !idle->is_number_integer()) return std::nullopt;
    // A positive number above `INT64_MAX` is held unsigned and would not fit the signed field, so
    // it is rejected; negative values pass.
    if (idle->is_number_unsigned() && idle->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    s.idle_seconds_accumulated = idle->get<std::int64_t>();
    // A record only describes running sessions, so running is set here rather than read.
    s.running = true;
    r.last_alive_at = std::move(*last_alive);
    return r;
}

storage::StorageStatus save_session_record(storage::LocalStore& store, const state::TimerState& session) {
    return store.put_setting(session_record_key(*session.local_id), session_record_text(alive_now(session)));
}

storage::StorageStatus refresh_session_record(storage::LocalStore& store, const state::TimerState& session) {
    return store.update_setting(session_record_key(*session.local_id), session_record_text(alive_now(session)));
}

storage::StorageStatus remove_session_record(storage::LocalStore& store, std::string_view local_id) {
    return store.remove_setting(session_record_key(local_id));
}

}  // namespace timer
