// The tray's parts that need neither a display nor a tray host: menu checks,
// loading the indicator library, the image file, and the bookkeeping of
// tray icons and menu handlers.
#include "framework/app_core.hpp"
#include "framework/framework.hpp"
#include "framework/tray.hpp"
#include "framework/tray_icon_file.hpp"
#include "framework/tray_library.hpp"
#include "framework/tray_testing.hpp"
#include "tests/support/temp_dir.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace {

using framework::AppHandle;
using framework::Menu;
using framework::MenuEntry;
using framework::TrayIconEvent;
using framework::detail::AppCore;
using framework::detail::TrayEntry;
using testing_support::TempDir;

// Builds a clickable entry from an id and a visible text; passing an empty id here is how the
// tests provoke make_menu's missing-id error.
MenuEntry item(std::string id, std::string text) {
    MenuEntry entry;
    entry.id = std::move(id);
    entry.text = std::move(text);
    return entry;
}

// A separator carries no id or text, and make_menu accepts several of them in one menu, as the
// next test shows with two.
MenuEntry separator() {
    MenuEntry entry;
    entry.separator = true;
    return entry;
}

// Four entries, two of them id-less separators, pass: the uniqueness check applies to items only,
// so separators never clash with each other.
TEST(MakeMenu, AcceptsItemsWithUniqueIdsAndSeparatorsWithout) {
    auto menu = framework::make_menu({item("show", "Open Pelvane"), separator(), item("quit", "Quit Pelvane"),
                                      separator()});
    ASSERT_TRUE(menu.ok()) << menu.error();
    ASSERT_EQ(menu->entries.size(), 4u);
    // Entries keep the order they were given in, so index 2 is the second item and index 3 the
    // trailing separator.
    EXPECT_EQ(menu->entries[2].id, "quit");
    EXPECT_TRUE(menu->entries[3].separator);
}

TEST(MakeMenu, RefusesItemsThatCouldNotBeToldApart) {
    struct Case {
        const char* name;
        std::vector<MenuEntry> entries;
        const char* error;
    };
    // Item positions in the error count from 1, so the second entry is "menu item 2", and its text
    // is quoted to help find it; the duplicate case puts a separator between the two "a" items, so
    // the check spans the whole list rather than neighbours.
    const Case cases[] = {
        {"missing id", {item("show", "Open"), item("", "Nameless")}, "menu item 2 (\"Nameless\") has no id"},
        {"same id twice", {item("a", "One"), separator(), item("a", "Two")}, "menu item id \"a\" is used twice"},
    };
    // Every case runs on its own, and the name streamed after each assertion tells which case
    // failed.
    for (const Case& c : cases) {
        auto menu = framework::make_menu(c.entries);
        ASSERT_FALSE(menu.ok()) << c.name;
        EXPECT_EQ(menu.error(), c.error) << c.name;
    }
}

TEST(TrayLibrary, NamesEveryRefusedCandidateAndWhy) {
    // The first name cannot be loaded at all, while the second loads but lacks app_indicator_new;
    // open must report both reasons in one error instead of stopping at the first refusal.
    auto library = framework::detail::TrayLibrary::open({"libquorvel-no-such-indicator.so.1", "libgio-2.0.so.0"});
    ASSERT_FALSE(library.ok());
    const std::string& why = library.error();
    EXPECT_NE(why.find("libquorvel-no-such-indicator.so.1: "), std::string::npos) << why;
    EXPECT_NE(why.find("libgio-2.0.so.0: has no app_indicator_new"), std::string::npos) << why;
}

TEST(TrayLibrary, OnlyTheOverrideIsTriedWhenItIsSet) {
    // ScopedEnv sets the override variable for this scope only; with a bare file name set,
    // candidate_names returns just that name and none of the defaults.
    testing_support::ScopedEnv hook(framework::detail::kTrayLibraryVariable, "libindicator-test.so");
    EXPECT_EQ(framework::detail::TrayLibrary::candidate_names(), std::vector<std::string>{"libindicator-test.so"});
}

TEST(TrayLibrary, AnOverrideThatIsAPathIsIgnored) {
    // Every value containing a slash, whether absolute, starting with ./ or naming a subdirectory,
    // is ignored, and the two default names come back in their fixed order.
    for (const char* path : {"/tmp/evil.so", "./libayatana-appindicator3.so.1", "lib/x.so"}) {
        testing_support::ScopedEnv hook(framework::detail::kTrayLibraryVariable, path);
        EXPECT_EQ(framework::detail::TrayLibrary::candidate_names(),
                  (std::vector<std::string>{"libayatana-appindicator3.so.1", "libappindicator3.so.1"}))
            << path;
    }
}

TEST(TrayLibrary, TheSystemLibraryHasEverythingTheTrayUses) {
    // Passing nullptr clears the override so the defaults are tried; only a "cannot open" error
    // skips the test, and any other refusal, such as a missing function in an installed library,
    // fails it.
    testing_support::ScopedEnv hook(framework::detail::kTrayLibraryVariable, nullptr);
    auto library = framework::detail::TrayLibrary::open(framework::detail::TrayLibrary::candidate_names());
    if (!library.ok() && library.error().find("cannot open") != std::string::npos)
        GTEST_SKIP() << "no AppIndicator library installed: " << library.error();
    ASSERT_TRUE(library.ok()) << library.error();
}

// ---------------------------------------------------------------- image file

std::vector<std::uint8_t> gradient(int width, int height) {
    // Each pixel is four bytes: red grows by 40 per column, green by 40 per row, blue stays 7 and
    // alpha is 255 minus the column, so pixel (2,1) is {80, 40, 7, 253}; the sizes used here keep
    // every value below 256, and the distinct values expose swapped rows or columns.
    std::vector<std::uint8_t> pixels;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels.insert(pixels.end(), {static_cast<std::uint8_t>(x * 40), static_cast<std::uint8_t>(y * 40), 7,
                                         static_cast<std::uint8_t>(255 - x)});
    return pixels;
}

// lstat does not follow a symlink, so the mode is that of the path itself; the mask keeps
// permission, setuid, setgid and sticky bits and drops the file type bits, and a failed lstat
// leaves info zeroed, giving 0.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST(TrayIconFile, FolderIsPrivateEvenWhenItExistedWithWiderRights) {
    TempDir base;
    std::filesystem::create_directory(base.path() / "com.quorvel.desktop");
    // perms::all gives the folder 0777, so the call below must tighten an existing folder to 0700,
    // not only create new ones that way.
    std::filesystem::permissions(base.path() / "com.quorvel.desktop", std::filesystem::perms::all);

    auto folder = framework::detail::tray_icon_folder(base.path(), "com.quorvel.desktop");
    ASSERT_TRUE(folder.ok()) << folder.error();
    EXPECT_EQ(*folder, base.path() / "com.quorvel.desktop");
    EXPECT_EQ(mode_of(*folder), 0700u);

    // Neither "not" nor "yet" exists, so the folder is created together with its missing parents,
    // and it too must end with mode 0700.
    auto fresh = framework::detail::tray_icon_folder(base.path() / "not" / "yet", "com.quorvel.other");
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    EXPECT_EQ(mode_of(*fresh), 0700u);
}

TEST(TrayIconFile, FolderThatIsNoRealFolderIsRefused) {
    TempDir base;
    std::filesystem::create_directory(base.path() / "elsewhere");
    // Giving the link's target 0755 lets the final check prove that tray_icon_folder did not
    // change permissions through the symlink.
    chmod((base.path() / "elsewhere").c_str(), 0755);
    std::filesystem::create_directory_symlink(base.path() / "elsewhere", base.path() / "linked");
    // A regular file under the folder's name, which must be refused just like the symlink.
    std::ofstream(base.path() / "plain").put('x');
    for (const char* name : {"linked", "plain"}) {
        auto folder = framework::detail::tray_icon_folder(base.path(), name);
        EXPECT_FALSE(folder.ok()) << name;
    }
    EXPECT_EQ(mode_of(base.path() / "elsewhere"), 0755u) << "the link's target is left alone";
}

// Decoded as PNG by name: guessing the type would consult the MIME database,
// which an earlier test of this process may have pointed elsewhere.
GdkPixbuf* decode_png(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The loader is created for PNG by type, so no content sniffing takes place.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    bool decoded = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                                           nullptr) &&
                   gdk_pixbuf_loader_close(loader, nullptr);
    // The pixbuf belongs to the loader, so a reference is taken before the loader is released and
    // the caller must unref the result; if write fails, close is skipped and nullptr comes back.
    GdkPixbuf* pixbuf = decoded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf) g_object_ref(pixbuf);
    g_object_unref(loader);
    return pixbuf;
}

TEST(TrayIconFile, PngHoldsThePixelsRowByRow) {
    TempDir folder;
    auto pixels = gradient(5, 3);
    // A 5x3 image is 60 bytes; the file must land directly in the given folder, be named after the
    // icon with a suffix after "tray-main-", and end in .png.
    auto file = framework::detail::write_tray_icon(folder.path(), "tray-main", {pixels, 5, 3});
    ASSERT_TRUE(file.ok()) << file.error();
    EXPECT_EQ(file->path.parent_path(), folder.path());
    EXPECT_TRUE(file->path.filename().string().starts_with("tray-main-")) << file->path;
    EXPECT_EQ(file->path.extension(), ".png");

    GdkPixbuf* png = decode_png(file->path);
    ASSERT_NE(png, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(png), 5);
    EXPECT_EQ(gdk_pixbuf_get_height(png), 3);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(png));
    const guchar* data = gdk_pixbuf_read_pixels(png);
    int stride = gdk_pixbuf_get_rowstride(png);
    // Decoded rows may be padded, so they are indexed by the row stride, while the source bytes
    // are packed at 5 * 4 = 20 bytes per row.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            for (int c = 0; c < 4; ++c)
                ASSERT_EQ(data[y * stride + x * 4 + c], pixels[(y * 5 + x) * 4 + c]) << x << "," << y << " " << c;
    g_object_unref(png);
}

TEST(TrayIconFile, ImageWhoseBytesDoNotMatchItsSizeIsRefused) {
    TempDir folder;
    auto pixels = gradient(4, 4);
    struct Case {
        int width, height;
    };
    // The buffer holds 64 bytes: 4x5 would need 80, 0x4 needs 0, and -4x-4 multiplies to 16
    // pixels, exactly 64 bytes, yet must still be refused for its negative sizes.
    for (Case c : {Case{4, 5}, Case{0, 4}, Case{-4, -4}}) {
        auto file = framework::detail::write_tray_icon(folder.path(), "bad", {pixels, c.width, c.height});
        EXPECT_FALSE(file.ok()) << c.width << "x" << c.height;
    }
    // A refused image must leave no file behind, not even a partial one.
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

ino_t inode_of(const std::filesystem::path& path) {
    struct stat info {};
    // Yields 0 for a missing path, so a vanished file never matches a real inode.
    return lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// A start with an unchanged image finds its file and encodes nothing; a
// changed image gets a file of its own, and the icon's earlier files go.
TEST(TrayIconFile, UnchangedImageIsNotWrittenAgainAndEarlierImagesGo) {
    TempDir folder;
    // An unsuffixed file under this icon's name and a file of another icon; only the first may be
    // removed.
    std::ofstream(folder.path() / "tray-main.png") << "from an older version";
    std::ofstream(folder.path() / "tray-other-0123456789abcdef.png") << "another icon's";
    auto first_pixels = gradient(5, 3);
    auto first = framework::detail::write_tray_icon(folder.path(), "tray-main", {first_pixels, 5, 3});
    ASSERT_TRUE(first.ok()) << first.error();
    const ino_t written = inode_of(first->path);

    auto again = framework::detail::write_tray_icon(folder.path(), "tray-main", {first_pixels, 5, 3});
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->path, first->path);
    // An equal inode shows the second call left the existing file in place instead of replacing it
    // with a new one.
    EXPECT_EQ(inode_of(again->path), written) << "the file was written again";

    // Same bytes, other shape: another image.
    auto reshaped = framework::detail::write_tray_icon(folder.path(), "tray-main", {first_pixels, 3, 5});
    // The same 60 bytes read as 3x5 must get a different file, so the name depends on the
    // dimensions as well as on the bytes.
    ASSERT_TRUE(reshaped.ok()) << reshaped.error();
    EXPECT_NE(reshaped->path, first->path);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // Only the reshaped file and the other icon's file remain: both the unsuffixed file and the
    // first 5x3 file of tray-main are deleted.
    EXPECT_EQ(names, (std::vector<std::string>{reshaped->path.filename().string(), "tray-other-0123456789abcdef.png"}));
}

// ---------------------------------------------------------------- bookkeeping

TEST(TrayIds, HostNamesAreObjectPathElementsAndKeyTheClickRouting) {
    // Dots in the application id become underscores and the tray id is joined with another
    // underscore.
    std::string name = framework::detail::indicator_id_for("com.quorvel.desktop", "main");
    EXPECT_EQ(name, "com_quorvel_desktop_main");
    // Hyphens, non-ASCII letters and spaces must also come out as a valid object path element.
    EXPECT_TRUE(g_variant_is_object_path(("/org/x/" + framework::detail::indicator_id_for("a-b.c", "ü x")).c_str()));
    // A path matches only when its last element equals the name exactly; a child path such as
    // /Menu, or an element with an extra leading character, does not.
    EXPECT_TRUE(framework::detail::is_item_path_of("/org/ayatana/NotificationItem/com_quorvel_desktop_main", name));
    EXPECT_FALSE(framework::detail::is_item_path_of("/org/ayatana/NotificationItem/com_quorvel_desktop_main/Menu",
                                                    name));
    EXPECT_FALSE(framework::detail::is_item_path_of("/org/x/xcom_quorvel_desktop_main", name));
}

// Builds a TrayEntry without showing it, with nullptr as its last constructor argument and a host
// name derived from a fixed application id, so the registry and event code run with no tray host.
std::shared_ptr<TrayEntry> unshown_tray(const std::shared_ptr<AppCore>& core, const std::string& id) {
    return std::make_shared<TrayEntry>(id, framework::detail::indicator_id_for("com.quorvel.test", id), core,
                                       nullptr);
}

TEST(TrayRegistry, AnIdOrAHostNameInUseIsNotTakenTwice) {
    auto core = std::make_shared<AppCore>();
    auto first = unshown_tray(core, "a_b");
    ASSERT_TRUE(core->add_tray(first));
    EXPECT_FALSE(core->add_tray(unshown_tray(core, "a_b")));
    // "a-b" is a different id but maps to the same host name, com_quorvel_test_a_b, as "a_b", so
    // it is refused as well.
    EXPECT_FALSE(core->add_tray(unshown_tray(core, "a-b"))) << "hosts would see two icons of one name";
    EXPECT_TRUE(core->add_tray(unshown_tray(core, "c")));

    AppHandle app(core);
    // Lookup by id returns the very shared pointer that was added, and the refused "a-b" was never
    // registered.
    EXPECT_EQ(app.tray_by_id("a_b"), first);
    EXPECT_EQ(app.tray_by_id("a-b"), nullptr);
}

TEST(TrayRegistry, BuildingATrayOutsideARunningApplicationFailsWithAText) {
    AppHandle app(std::make_shared<AppCore>());
    auto menu = framework::make_menu({item("show", "Open Pelvane")});
    ASSERT_TRUE(menu.ok());
    // A bare AppCore is not a running application, so no tray can be built; rfind with position 0
    // checks that the error starts with the expected text.
    auto tray = app.build_tray("main", "Pelvane", *menu);
    ASSERT_FALSE(tray.ok());
    EXPECT_EQ(tray.error().rfind("no tray is available", 0), 0u) << tray.error();
    EXPECT_EQ(app.tray_by_id("main"), nullptr);
}

TEST(TrayEvents, IconEventsReachEveryHandlerWithTheirTray) {
    auto core = std::make_shared<AppCore>();
    auto tray = unshown_tray(core, "main");
    std::vector<std::string> seen;
    for (const char* name : {"first", "second"}) {
        // Both handlers are added to one tray and each records its own name, the source tray's id
        // and whether the event arrived unchanged.
        tray->on_tray_icon_event([&seen, name](framework::TrayHandle& source, const TrayIconEvent& event) {
            bool as_sent = event.kind == TrayIconEvent::Kind::DoubleClick &&
                           event.button == TrayIconEvent::Button::Right &&
                           event.state == TrayIconEvent::ButtonState::Down;
            seen.push_back(std::string(name) + " " + source.id() + (as_sent ? " intact" : " altered"));
        });
    }
    TrayIconEvent event{TrayIconEvent::Kind::DoubleClick, TrayIconEvent::Button::Right,
                        TrayIconEvent::ButtonState::Down};
    // Delivery succeeds for a framework-built TrayEntry and calls every handler in the order they
    // were added.
    EXPECT_TRUE(framework::detail::deliver_tray_icon_event(*tray, event));
    EXPECT_EQ(seen, (std::vector<std::string>{"first main intact", "second main intact"}));
}

TEST(TrayEvents, TheHookRefusesTraysTheFrameworkDidNotBuild) {
    // A TrayHandle that is not a TrayEntry; delivery must return false for it.
    struct Foreign : framework::TrayHandle {
        std::string id() const override { return "foreign"; }
        support::Status<std::string> set_menu(const Menu&) override { return support::ok(); }
        void on_tray_icon_event(std::function<void(TrayHandle&, const TrayIconEvent&)>) override {}
    } foreign;
    EXPECT_FALSE(framework::detail::deliver_tray_icon_event(foreign, TrayIconEvent{}));
}

TEST(TrayEvents, MenuEventsReachEveryHandlerAddedFromAnyThread) {
    auto core = std::make_shared<AppCore>();
    ASSERT_TRUE(core->add_tray(unshown_tray(core, "main")));
    AppHandle app(core);
    std::vector<std::string> seen;
    app.on_menu_event([&](const AppHandle& source, const std::string& id) {
        seen.push_back("first " + id + (source.tray_by_id("main") ? " same-app" : " other-app"));
    });
    // The second handler is added from another thread and joined before dispatch, so seen is
    // touched by one thread at a time.
    std::thread([&] {
        app.on_menu_event([&](const AppHandle&, const std::string& id) { seen.push_back("other " + id); });
    }).join();
    // Handlers run in the order they were added, and the AppHandle passed to them finds the tray
    // registered on this core.
    core->dispatch_menu_event("show");
    EXPECT_EQ(seen, (std::vector<std::string>{"first show same-app", "other show"}));
}

}  // namespace
