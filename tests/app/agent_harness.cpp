// The agent exactly as shipped, except that the page is one given by the
// test ($QUORVEL_TEST_PAGE, an HTML file) and that the page may also call
// "test_report", whose arguments are printed as one line on stdout.
//
// The shipped page may run no inline script, so each plain <script> element of
// the test's page is served as a file of its own and loaded from there.
#include "app/dispatcher.hpp"
#include "app/run.hpp"
#include "config/app_config.hpp"
#include "tests/framework/brotli_compress.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <list>
#include <string>
#include <vector>

namespace {

struct TestPage {
    std::string html;
    std::vector<std::pair<std::string, std::string>> scripts;  // path, source
};

TestPage split_inline_scripts(const std::string& page) {
    TestPage out;
    std::size_t at = 0;
    for (;;) {
        std::size_t open = page.find("<script>", at);
        std::size_t close = open == std::string::npos ? open : page.find("</script>", open);
        if (close == std::string::npos) break;
        std::string path = "/inline-" + std::to_string(out.scripts.size()) + ".js";
        out.html += page.substr(at, open - at) + "<script src=\"" + path + "\">";
        out.scripts.emplace_back(path, page.substr(open + 8, close - open - 8));
        at = close;
    }
    out.html += page.substr(at);
    return out;
}

framework::Config configuration() {
    auto config = run::inner();
    if (const char* path = std::getenv("QUORVEL_TEST_PAGE")) {
        std::ifstream in(path, std::ios::binary);
        TestPage page = split_inline_scripts(std::string(std::istreambuf_iterator<char>(in), {}));
        static std::list<std::vector<std::uint8_t>> compressed;
        auto add = [&](const std::string& key, const std::string& text) {
            config.page_files[key] = std::span<const std::uint8_t>(
                compressed.emplace_back(framework_test::brotli_compress(text)));
        };
        config.page_files.clear();
        add("/index.html", page.html);
        for (const auto& [key, source] : page.scripts) add(key, source);
    }
    return config;
}

bool route(const framework::AppHandle& app, framework::InvocationPtr call) {
    if (call->command() == "test_report") {
        std::printf("REPORT %s\n", call->args().dump().c_str());
        std::fflush(stdout);
        call->resolve(nullptr);
        return true;
    }
    return app::invoke_handler(app, std::move(call));
}

}  // namespace

int main(int argc, char** argv) { app::run(argc, argv, configuration, route); }
