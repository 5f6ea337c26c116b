/*
 * Checks the device identity helpers against fixed inputs and the live machine. The fingerprint
 * must be the SHA-256 of the host name in lower-case hex. A host name falls back to "unknown" only
 * when it is missing or not valid UTF-8. The live host name must equal the kernel's node name.
 */
#include "auth/device.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

namespace {

namespace device = auth::device;

// Digests computed apart, with sha256sum over the joined text.
TEST(Fingerprint, IsTheSha256OfTheJoinedTextInLowerCaseHex) {
    struct Case {
        const char* host;
        const char* hex;
    };
    const Case cases[] = {
        {"box", "f07cdd243b231bc975dd041f0b659e1e429788f5635cc2a555f650d92a3bf301"},
        {"unknown", "071e6514f2d10a636966cc6ee0804daa0e27f276cc837761562a19190d1d3666"},
        {"", "310503d917b8053cb8cdc0d484fbfed5d51bed80ee9f245795d0c2dd344f3687"},
        {"Box.Example.COM", "4f2a5e3484883dde14702a6c16846630e37de4ce54b669f39558c87cf70ead52"},
    };
    // The host is printed in quotes so that an empty name still shows up in a failure message.
    for (const Case& c : cases) EXPECT_EQ(device::fingerprint_for(c.host), c.hex) << '"' << c.host << '"';
}

TEST(HostName, IsUsedAsReportedUnlessItIsMissingOrNotUtf8) {
    struct Case {
        std::optional<std::string_view> reported;
        const char* expected;
    };
    // An empty report stays empty and surrounding spaces are kept; a lone 0xff byte is not UTF-8
    // and becomes "unknown", while a valid two-byte sequence passes through.
    const Case cases[] = {
        {std::nullopt, "unknown"},
        {"box\xff", "unknown"},
        {"", ""},
        {" Box.Example.COM ", " Box.Example.COM "},
        {"h\xc3\xb6st", "h\xc3\xb6st"},
    };
    for (const Case& c : cases) EXPECT_EQ(device::host_name_or_unknown(c.reported), c.expected);
}

TEST(HostName, IsTheKernelsNodeName) {
    std::ifstream in("/proc/sys/kernel/hostname");
    std::string node_name;
    // getline drops the file's trailing newline, so node_name is compared bare.
    if (!std::getline(in, node_name)) GTEST_SKIP() << "no /proc/sys/kernel/hostname";

    EXPECT_EQ(device::host_name(), node_name);
    EXPECT_EQ(device::fingerprint_hash(), device::fingerprint_for(node_name));
}

}  // namespace
