// Reading a large sign-in answer through the record reader, against nlohmann's
// own DOM parse of the same text (with and without pulling the fields out).
#include "support/json_read.hpp"

#include <benchmark/benchmark.h>

#include <optional>
#include <string>

namespace {

namespace js = support::json;

struct UserProfile {
    std::string id;
    std::string email;
    std::string full_name;
    std::optional<std::string> avatar_url;
    std::optional<std::string> timezone;
};

void json_fields(js::Fields& f, UserProfile& u) {
    f.name("UserProfile");
    f.required("id", u.id);
    f.required("email", u.email);
    f.required("full_name", u.full_name);
    f.optional("avatar_url", u.avatar_url);
    f.optional("timezone", u.timezone);
}

struct WorkspaceSummary {
    std::string id;
    std::string name;
    std::string slug;
    std::string role;
    std::optional<std::string> plan;
};

void json_fields(js::Fields& f, WorkspaceSummary& w) {
    f.name("WorkspaceSummary");
    f.required("id", w.id);
    f.required("name", w.name);
    f.required("slug", w.slug);
    f.required("role", w.role);
    f.optional("plan", w.plan);
}

struct LoginResponse {
    std::string access_token;
    std::string refresh_token;
    UserProfile user;
    std::optional<WorkspaceSummary> workspace;
};

void json_fields(js::Fields& f, LoginResponse& r) {
    f.name("LoginResponse");
    f.required("access_token", r.access_token);
    f.required("refresh_token", r.refresh_token);
    f.required("user", r.user);
    f.optional("workspace", r.workspace);
}

struct Envelope {
    std::optional<bool> success;
    std::optional<LoginResponse> data;
};

void json_fields(js::Fields& f, Envelope& e) {
    f.name("ApiEnvelope");
    f.optional("success", e.success);
    f.optional("data", e.data);
}

// An envelope whose data carries 2,000 keys the record does not name and a
// 2,000-element array of small objects, around the fields it does name.
std::string large_sign_in_answer() {
    std::string data = R"({"access_token":")" + std::string(800, 'a') + R"(","refresh_token":")" +
                       std::string(800, 'r') + R"(",)";
    for (int i = 0; i < 2000; ++i) {
        data += "\"extra_" + std::to_string(i) + "\":";
        switch (i % 4) {
            case 0: data += std::to_string(i * 7919); break;
            case 1: data += "\"value number " + std::to_string(i) + "\""; break;
            case 2: data += "[true,null,1.25]"; break;
            default: data += R"({"nested":{"k":"v"}})"; break;
        }
        data += ',';
    }
    data += R"("history":[)";
    for (int i = 0; i < 2000; ++i) {
        if (i > 0) data += ',';
        data += R"({"id":")" + std::to_string(i) + R"(","tags":["a","b"],"seconds":)" + std::to_string(i * 3) + "}";
    }
    data += R"(],"user":{"id":"u-1","email":"ann@example.com","full_name":"Ann Lee","avatar_url":null,)"
            R"("timezone":"Europe/Berlin"},"workspace":{"id":"w-1","name":"Acme","slug":"acme","role":"member",)"
            R"("plan":"pro"}})";
    return R"({"success":true,"data":)" + data + "}";
}

const std::string& answer() {
    static const std::string text = large_sign_in_answer();
    return text;
}

void BM_RecordReader(benchmark::State& state) {
    for (auto _ : state) {
        auto r = js::read<Envelope>(answer());
        if (!r) state.SkipWithError(r.error().text().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer().size()));
}
BENCHMARK(BM_RecordReader);

void BM_NlohmannParse(benchmark::State& state) {
    for (auto _ : state) {
        auto j = nlohmann::json::parse(answer());
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer().size()));
}
BENCHMARK(BM_NlohmannParse);

// The baseline that also takes out what the record holds, with no checks of
// duplicates or types beyond what get<> throws on.
void BM_NlohmannParseAndExtract(benchmark::State& state) {
    for (auto _ : state) {
        const auto j = nlohmann::json::parse(answer());
        const auto& d = j.at("data");
        LoginResponse r;
        r.access_token = d.at("access_token").get<std::string>();
        r.refresh_token = d.at("refresh_token").get<std::string>();
        r.user.id = d.at("user").at("id").get<std::string>();
        r.user.email = d.at("user").at("email").get<std::string>();
        r.user.full_name = d.at("user").at("full_name").get<std::string>();
        r.workspace.emplace().slug = d.at("workspace").at("slug").get<std::string>();
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer().size()));
}
BENCHMARK(BM_NlohmannParseAndExtract);

}  // namespace

BENCHMARK_MAIN();
