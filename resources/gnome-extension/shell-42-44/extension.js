// Companion of the Pelvane desktop agent, in the script form that GNOME
// Shell 42 to 44 load (the folder above holds the ES module for 45 and
// later). Same object, interface and replies: on GNOME Wayland no other
// program may ask which window has the focus or take a silent screenshot, so
// the agent asks GNOME Shell through this extension, over the session bus,
// under GNOME Shell's own name org.gnome.Shell.
'use strict';

const {Gio, GLib, Shell} = imports.gi;

const OBJECT_PATH = '/com/pelvane/WindowTracker';

const INTERFACE_XML = `
<node>
  <interface name="com.pelvane.WindowTracker">
    <method name="GetFocused">
      <arg type="s" direction="out" name="focused"/>
    </method>
    <method name="CaptureScreenshot">
      <arg type="s" direction="out" name="path"/>
    </method>
  </interface>
</node>`;

// JSON in ASCII alone. The agent reads the string that gdbus prints between
// apostrophes; gdbus switches to double quotes for a string that holds an
// apostrophe, so the apostrophe is escaped too, and everything outside
// printable ASCII, so that no character is left to gdbus's own escaping.
function asciiJson(value) {
    return JSON.stringify(value).replace(/[^\x20-\x26\x28-\x7e]/g,
        c => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
}

function focusedWindow() {
    const window = global.display.focus_window;
    if (!window)
        return {app: '', title: ''};
    const app = Shell.WindowTracker.get_default().get_window_app(window);
    const name = (app && app.get_name()) || window.get_wm_class() || '';
    return {app: name, title: window.get_title() || ''};
}

class WindowTracker {
    GetFocused() {
        // Answers even when nothing has the focus: the agent takes any answer
        // as the sign that the extension runs.
        return asciiJson(focusedWindow());
    }

    CaptureScreenshotAsync(_params, invocation) {
        this._capture().then(
            path => invocation.return_value(new GLib.Variant('(s)', [path])),
            () => invocation.return_value(new GLib.Variant('(s)', [''])));
    }

    async _capture() {
        // A fresh file that only this user can read (mode 0600, created
        // exclusively); the agent deletes it once it has read it.
        const [file, stream] = Gio.File.new_tmp('pelvane-screenshot-XXXXXX.png');
        const output = stream.get_output_stream();
        try {
            const shooter = new Shell.Screenshot();
            await new Promise((resolve, reject) => {
                shooter.screenshot(false, output, (source, result) => {
                    try {
                        source.screenshot_finish(result);
                        resolve();
                    } catch (e) {
                        reject(e);
                    }
                });
            });
            stream.close(null);
            return file.get_path();
        } catch (e) {
            stream.close(null);
            file.delete(null);
            throw e;
        }
    }
}

class PelvaneWindowTrackerExtension {
    enable() {
        this._dbus = Gio.DBusExportedObject.wrapJSObject(INTERFACE_XML, new WindowTracker());
        this._dbus.export(Gio.DBus.session, OBJECT_PATH);
    }

    disable() {
        this._dbus.unexport();
        this._dbus = null;
    }
}

/* exported init */
function init() {
    return new PelvaneWindowTrackerExtension();
}
