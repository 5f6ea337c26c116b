#include "timer/timer.hpp"

#include "api/client.hpp"
#include "auth/authed.hpp"
#include "support/ids.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/time.hpp"
#include "timer/session_record.hpp"
#include "timer/stop_row.hpp"
#include "timer/unstored_stops.hpp"

#include <algorithm>
#include <chrono>

namespace timer {

void json_fields(support::json::Fields& f, StartedSession& s) {
    f.name("StartedSession");
    f.required("id", s.id);
    f.required("startedAt", s.started_at, "started_at");
}

nlohmann::ordered_json to_json(const state::TimerState& s) {
    const auto text = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
    return {{"session_id", text(s.session_id)},   {"local_id", text(s.local_id)},
            {"started_at_iso", text(s.started_at_iso)}, {"project_id", text(s.project_id)},
            {"task_id", text(s.task_id)},         {"running", s.running},
            {"idle_seconds_accumulated", s.idle_seconds_accumulated}};
}

namespace {

using support::log::kTimer;

nlohmann::json body_text_or_null(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nullptr; }

asio::awaitable<state::TimerState> copy_state(state::AppState& state) {
    auto timer = co_await state.timer.lock();
    co_return *timer;
}

// A record of the running session, so that a run that dies cannot lose it.
void keep_record(state::AppState& state, const state::TimerState& session) {
    if (auto saved = save_session_record(*state.store, session); !saved)
        LOG_WARN(kTimer, "Keeping a record of the running session failed: {}", saved.error().text());
}

std::optional<std::string> clean_notes(std::optional<std::string> notes) {
    if (!notes) return std::nullopt;
    const auto trimmed = support::trim_unicode_whitespace(*notes);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// The log lines of the two kinds of stop. A stop whose row the store could
// not take never claims to be buffered: it is held in memory (until the
// store takes it) or, on exit, lost with the process.
struct StopTexts {
    const char* persist_failed;
    const char* live_stop_failed;
    const char* live_stop_failed_unstored;
    const char* stopped_and_synced;
    const char* held;  // null on exit, where nothing outlives the process
};
constexpr StopTexts kPageStop{"Local session persist failed: {}", "Live stop failed ({}); session buffered for sync.",
                              "Live stop failed ({}); session held in memory until the local store can take it.",
                              "Session {} stopped and synced.",
                              "Session {} held in memory until the local store can take it."};
constexpr StopTexts kExitStop{"on-exit local persist failed: {}",
                              "on-exit: live stop failed ({}); session buffered for sync.",
                              "on-exit: live stop failed ({}); the session could not be stored.",
                              "on-exit: session {} stopped and synced.", nullptr};

// Everything after the snapshot: the stop row, the server's stop, the reset.
asio::awaitable<void> finish_stop(state::AppState& state, api::ApiClient& client, const state::TimerState& snapshot,
                                  const std::string& stopped_at, const std::optional<std::string>& notes,
                                  const StopTexts& texts) {
    const std::int64_t duration = session_duration(snapshot.started_at_iso, std::chrono::system_clock::now());
    const std::int64_t idle = snapshot.idle_seconds_accumulated;
    std::optional<storage::PendingSession> unstored;
    if (snapshot.local_id) {
        auto row = stop_row(snapshot, stopped_at, duration);
        if (auto written = state.store->insert_session(row); !written) {
            LOG_WARN(kTimer, fmt::runtime(texts.persist_failed), written.error().text());
            unstored = std::move(row);
        } else if (auto removed = remove_session_record(*state.store, *snapshot.local_id); !removed) {
            // Harmless: a later run finds the stop row and only drops the record.
            LOG_WARN(kTimer, "Removing the stopped session's record failed: {}", removed.error().text());
        }
    }
    if (snapshot.session_id) {
        nlohmann::json body = {{"duration_seconds", duration}, {"idle_seconds", idle}, {"stopped_at", stopped_at}};
        if (notes) body["notes"] = *notes;
        // The id comes from the server: encoded, it can only name one path segment.
        const std::string path = "/time-sessions/" + support::encode_path_segment(*snapshot.session_id) + "/stop";
        auto sent = co_await auth::authed<nlohmann::json>(client, state.auth, api::Method::Post, path, std::move(body));
        if (!sent) {
            LOG_WARN(kTimer, fmt::runtime(unstored ? texts.live_stop_failed_unstored : texts.live_stop_failed),
                     sent.error().text());
        } else {
            // The server's stop stands: the held row goes to the store as taken.
            if (unstored) unstored->synced_at = support::time::now_rfc3339();
            else if (snapshot.local_id) (void)state.store->mark_session_synced(*snapshot.local_id, *snapshot.session_id);
            LOG_INFO(kTimer, fmt::runtime(texts.stopped_and_synced), *snapshot.session_id);
        }
    }
    if (unstored && texts.held) {
        if (!snapshot.session_id || unstored->synced_at) LOG_WARN(kTimer, fmt::runtime(texts.held), unstored->local_id);
        co_await hold_unstored_stop(state, std::move(*unstored));
    }
    // The server call may take long; a session started meanwhile is not the
    // one stopped here and must stay.
    auto timer = co_await state.timer.lock();
    if (timer->local_id == snapshot.local_id) *timer = state::TimerState{};
}

}  // namespace

asio::awaitable<state::TimerState> cmd_start_timer(state::AppState& state, std::optional<std::string> project_id,
                                            std::optional<std::string> task_id) {
    // A second clock-in must not drop the session that runs: it is stopped
    // and stored first, like a stop from the page without notes.
    const state::TimerState before = co_await copy_state(state);
    if (before.running) co_await stop_current_session(state, std::nullopt);

    const std::string local_id = support::ids::new_uuid_v4();
    const std::string started_at = support::time::now_rfc3339();
    api::ApiClient client(state.api_url);
    std::optional<std::string> device_id;
    {
        auto auth = co_await state.auth.lock();
        device_id = auth->device_id;
    }
    nlohmann::json body = {{"device_id", body_text_or_null(device_id)},
                           {"project_id", body_text_or_null(project_id)},
                           {"started_at", started_at},
                           {"task_id", body_text_or_null(task_id)}};
    auto started = co_await auth::authed<StartedSession>(client, state.auth, api::Method::Post, "/time-sessions/start",
                                                         std::move(body));

    auto timer = co_await state.timer.lock();
    timer->local_id = local_id;
    timer->started_at_iso = started_at;
    timer->project_id = project_id;
    timer->task_id = task_id;
    timer->idle_seconds_accumulated = 0;
    timer->running = true;
    if (started) {
        timer->session_id = started->id;
        timer->started_at_iso = started->started_at;
        keep_record(state, *timer);
    } else {
        LOG_WARN(kTimer, "Online start failed ({}); recording locally for later sync.", started.error().text());
        // No server session belongs to this start, whatever an overlapping
        // start left behind: its stop must not be sent for another session.
        timer->session_id.reset();
        // The record first: a crash between the two writes then leaves a
        // record to close the open row, never an open row without one.
        keep_record(state, *timer);
        const storage::PendingSession row{local_id, started_at, std::nullopt, std::nullopt, project_id, task_id,
                                          0,        0,          std::nullopt, std::nullopt};
        if (auto written = state.store->insert_session(row); !written)
            LOG_ERROR(kTimer, "Failed to persist offline session: {}", written.error().text());
    }
    co_return *timer;
}

asio::awaitable<void> stop_current_session(state::AppState& state, std::optional<std::string> notes) {
    const state::TimerState current = co_await copy_state(state);
    if (!current.running) co_return;
    api::ApiClient client(state.api_url);
    const std::string stopped_at = support::time::now_rfc3339();
    const state::TimerState snapshot = co_await copy_state(state);
    co_await finish_stop(state, client, snapshot, stopped_at, clean_notes(std::move(notes)), kPageStop);
}

asio::awaitable<state::TimerState> cmd_stop_timer(state::AppState& state, std::optional<std::string> notes) {
    co_await stop_current_session(state, std::move(notes));
    co_return co_await copy_state(state);
}

asio::awaitable<state::TimerState> cmd_get_current_timer(state::AppState& state) { co_return co_await copy_state(state); }

asio::awaitable<void> stop_running_session(framework::AppHandle app) {
    auto& state = app.state<state::AppState>();
    // Held stops are lost with the process: a last chance to store them.
    co_await store_unstored_stops(state);
    api::ApiClient client(state.api_url);
    const std::string stopped_at = support::time::now_rfc3339();
    const state::TimerState snapshot = co_await copy_state(state);
    if (!snapshot.running) co_return;
    LOG_INFO(kTimer, "App exiting with active session \u2014 auto-stopping timer.");
    co_await finish_stop(state, client, snapshot, stopped_at, std::nullopt, kExitStop);
}

asio::awaitable<void> tray_quit_task(framework::AppHandle app) {
    co_await stop_running_session(app);
    app.exit(0);
}

}  // namespace timer
