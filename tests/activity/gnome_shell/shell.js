// Stands in for gi://Shell: the window tracker and the screenshot facility,
// driven by files that the test writes (see run_extension.js).
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';

const env = name => GLib.getenv(name);

class WindowTracker {
    get_window_app(window) {
        if (!window.app_name)
            return null;
        return {get_name: () => window.app_name};
    }
}
const tracker = new WindowTracker();

class Screenshot {
    // Writes the test's image into the stream, as the real one writes a PNG
    // of the stage; fails when the test has put no image there.
    screenshot(includeCursor, stream, callback) {
        GLib.idle_add(GLib.PRIORITY_DEFAULT, () => {
            const source = Gio.File.new_for_path(env('PELVANE_TEST_SCREEN_IMAGE'));
            let result = {ok: false};
            try {
                const [, bytes] = source.load_contents(null);
                stream.write_all(bytes, null);
                result = {ok: true};
            } catch (e) {
                result = {ok: false, error: e};
            }
            callback(this, result);
            return GLib.SOURCE_REMOVE;
        });
    }

    screenshot_finish(result) {
        if (!result.ok)
            throw new Error('no screen image');
        return [true, null];
    }
}

export default {
    WindowTracker: {get_default: () => tracker},
    Screenshot,
};
