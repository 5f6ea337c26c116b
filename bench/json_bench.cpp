// Reading a large sign-in answer through the record reader, against nlohmann's
// own DOM parse of the same text (with and without pulling the fields out);
// and workspace answers of 10^4 to 10^6 keys, passed on untyped, against
// nlohmann's parse of the same text, with the ratio printed at the end.
#include "support/json_read.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace js = support::json;

// Fields a sign-in answer must or may carry for its user. The reader fills them through the
// json_fields overload just below.
struct UserProfile {
    std::string id;
    std::string email;
    std::string full_name;
    std::optional<std::string> avatar_url;
    std::optional<std::string> timezone;
};

// Describes the record to the reader. Plain string members are bound with required, and
// std::optional members with optional. The record's name is given before any field.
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

// The user and workspace members are records in their own right, each with its json_fields
// overload above. The reader can therefore take the nested objects field by field.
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

// Shares the name "ApiEnvelope" with PassThroughEnvelope further down. The two describe the same
// outer shape and differ only in the type that data is read into.
void json_fields(js::Fields& f, Envelope& e) {
    f.name("ApiEnvelope");
    f.optional("success", e.success);
    f.optional("data", e.data);
}

// An envelope whose data carries 2,000 keys the record does not name and a
// 2,000-element array of small objects, around the fields it does name.
std::string large_sign_in_answer() {
    // Both tokens are 800 characters long, so the named fields are not trivially short strings.
    std::string data = R"({"access_token":")" + std::string(800, 'a') + R"(","refresh_token":")" +
                       std::string(800, 'r') + R"(",)";
    for (int i = 0; i < 2000; ++i) {
        data += "\"extra_" + std::to_string(i) + "\":";
        // Cycles through four kinds of value so the unknown keys exercise every skip path. For
        // example, i = 5 gives case 1 and writes "value number 5", and i = 6 gives the array
        // [true,null,1.25].
        switch (i % 4) {
            case 0: data += std::to_string(i * 7919); break;
            case 1: data += "\"value number " + std::to_string(i) + "\""; break;
            case 2: data += "[true,null,1.25]"; break;
            default: data += R"({"nested":{"k":"v"}})"; break;
        }
        // Each extra key is followed by a comma, including the last, because "history" comes after
        // them.
        data += ',';
    }
    data += R"("history":[)";
    for (int i = 0; i < 2000; ++i) {
        // A comma goes before every element except the first, so the array has no trailing comma.
        if (i > 0) data += ',';
        data += R"({"id":")" + std::to_string(i) + R"(","tags":["a","b"],"seconds":)" + std::to_string(i * 3) + "}";
    }
    data += R"(],"user":{"id":"u-1","email":"ann@example.com","full_name":"Ann Lee","avatar_url":null,)"
            R"("timezone":"Europe/Berlin"},"workspace":{"id":"w-1","name":"Acme","slug":"acme","role":"member",)"
            R"("plan":"pro"}})";
    return R"({"success":true,"data":)" + data + "}";
}

const std::string& answer() {
    // The text is built on the first call and then reused, so every benchmark that reads the
    // sign-in answer parses identical bytes.
    static const std::string text = large_sign_in_answer();
    return text;
}

void BM_RecordReader(benchmark::State& state) {
    for (auto _ : state) {
        auto r = js::read<Envelope>(answer());
        // A read that fails marks the benchmark as errored with the reader's message rather than
        // timing the failure path.
        if (!r) state.SkipWithError(r.error().text().c_str());
        benchmark::DoNotOptimize(r);
    }
    // Bytes per iteration times the iteration count lets the report show throughput, not just
    // time.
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
        // emplace() creates the workspace so that only its slug needs to be filled. The rest of
        // the workspace stays default.
        r.workspace.emplace().slug = d.at("workspace").at("slug").get<std::string>();
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer().size()));
}
BENCHMARK(BM_NlohmannParseAndExtract);

// The envelope of an answer whose data the agent passes on as it came.
struct PassThroughEnvelope {
    std::optional<bool> success;
    // data is kept untyped as ordered_json, which keeps the members in the order they came.
    std::optional<nlohmann::ordered_json> data;
};

void json_fields(js::Fields& f, PassThroughEnvelope& e) {
    f.name("ApiEnvelope");
    f.optional("success", e.success);
    f.optional("data", e.data);
}

// A workspace answer whose data holds `keys` members besides its project and
// task lists: 1.4 MB at 10^5 keys, 14 MB at 10^6.
const std::string& workspace_answer(std::int64_t keys) {
    // Texts are cached per key count. try_emplace inserts an empty string the first time a count
    // is seen, and fresh tells whether it still has to be built.
    static std::map<std::int64_t, std::string> made;
    auto [at, fresh] = made.try_emplace(keys);
    if (!fresh) return at->second;
    std::string text = R"({"success":true,"data":{"projects":[{"id":"p-1","name":"Difference Engine"}],)"
                       R"("tasks":[{"id":"t-1","title":"Gears","projectId":"p-1"}])";
    // For keys = 3 this appends ,"key_0":0,"key_1":1,"key_2":2. The i % 1000 keeps every value at
    // three digits or fewer.
    for (std::int64_t i = 0; i < keys; ++i) text += ",\"key_" + std::to_string(i) + "\":" + std::to_string(i % 1000);
    text += "}}";
    // A reference into std::map stays valid when other counts are inserted later, so callers may
    // keep it across benchmarks.
    at->second = std::move(text);
    return at->second;
}

void BM_PassThroughAnswer(benchmark::State& state) {
    // The key count comes from the Arg given at registration.
    const std::string& text = workspace_answer(state.range(0));
    for (auto _ : state) {
        auto r = js::read<PassThroughEnvelope>(text);
        if (!r) state.SkipWithError(r.error().text().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// Registered at 10^4, 10^5 and 10^6 keys, with times shown in milliseconds because the larger
// texts take that long.
BENCHMARK(BM_PassThroughAnswer)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseAnswer(benchmark::State& state) {
    const std::string& text = workspace_answer(state.range(0));
    for (auto _ : state) {
        auto j = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParseAnswer)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// The console table, then each reader's time over nlohmann's for the same
// text, in processor time, which a busy machine disturbs least.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Prints the usual table first, then keeps the adjusted CPU time of each plain iteration run.
    // Aggregate runs and runs that errored are not recorded, so they never enter a ratio.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        // Each pair holds the names as reported, including the /argument suffix, since those are
        // the keys of times_.
        const std::pair<const char*, const char*> pairs[] = {
            {"BM_RecordReader", "BM_NlohmannParse"},
            {"BM_PassThroughAnswer/10000", "BM_NlohmannParseAnswer/10000"},
            {"BM_PassThroughAnswer/100000", "BM_NlohmannParseAnswer/100000"},
            {"BM_PassThroughAnswer/1000000", "BM_NlohmannParseAnswer/1000000"},
        };
        for (const auto& [ours, theirs] : pairs) {
            const auto a = times_.find(ours);
            const auto b = times_.find(theirs);
            // A pair is skipped if either side did not run, for example when filtered out or
            // errored, and when the denominator is not positive, which avoids dividing by zero.
            if (a == times_.end() || b == times_.end() || b->second <= 0) continue;
            // A value above 1 means our reader is slower. For example, 3.0 over 2.0 prints 1.50.
            std::printf("ratio %s / %s: %.2f\n", ours, theirs, a->second / b->second);
        }
        // Flushes so the ratios appear after the table even when stdout is buffered.
        std::fflush(stdout);
    }

private:
    // CPU time per benchmark name, filled while runs are reported and read once in Finalize.
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Leftover arguments that the library did not recognise end the program with status 1 before
    // anything runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    // Passing the reporter makes it the display reporter, so the ratios follow the normal console
    // output.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
