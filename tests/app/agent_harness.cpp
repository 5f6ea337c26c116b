// The agent exactly as shipped, except that the page is one given by the
// test ($QUORVEL_TEST_PAGE, an HTML file) and that the page may also call
// "test_report", whose arguments are printed as one line on stdout.
#include "app/dispatcher.hpp"
#include "app/run.hpp"
#include "config/app_config.hpp"
#include "tests/framework/brotli_compress.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

framework::Config configuration() {
    auto config = run::inner();
    if (const char* page = std::getenv("QUORVEL_TEST_PAGE")) {
        std::ifstream in(page, std::ios::binary);
        static const auto compressed =
            framework_test::brotli_compress(std::string(std::istreambuf_iterator<char>(in), {}));
        config.page_files = {{"/index.html", std::span<const std::uint8_t>(compressed)}};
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
