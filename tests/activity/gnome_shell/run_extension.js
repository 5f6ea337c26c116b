// Runs the shipped extension as GNOME Shell would: a global `global` whose
// display names the focused window (read from the file the test writes at
// every access), the extension enabled, then the name org.gnome.Shell owned
// on the session bus. A control object lets the test disable and re-enable it.
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import TrackerExtension from './extension.js';

const focusFile = GLib.getenv('PELVANE_TEST_FOCUS_FILE');

function readFocus() {
    try {
        const [, bytes] = Gio.File.new_for_path(focusFile).load_contents(null);
        const focus = JSON.parse(new TextDecoder().decode(bytes));
        if (!focus)
            return null;
        return {
            app_name: focus.app_name,
            get_wm_class: () => focus.wm_class ?? null,
            get_title: () => focus.title ?? null,
        };
    } catch (e) {
        return null;
    }
}

globalThis.global = {display: {get focus_window() { return readFocus(); }}};

const [, metadataBytes] = Gio.File.new_for_path(GLib.getenv('PELVANE_TEST_METADATA')).load_contents(null);
const extension = new TrackerExtension(JSON.parse(new TextDecoder().decode(metadataBytes)));
extension.enable();

const control = Gio.DBusExportedObject.wrapJSObject(`
<node><interface name="test.Control">
  <method name="Disable"/>
  <method name="Enable"/>
</interface></node>`, {
    Disable() { extension.disable(); },
    Enable() { extension.enable(); },
});
control.export(Gio.DBus.session, '/test/Control');

const loop = new GLib.MainLoop(null, false);
Gio.bus_own_name_on_connection(Gio.DBus.session, 'org.gnome.Shell', Gio.BusNameOwnerFlags.NONE,
    () => print('owned org.gnome.Shell'), () => loop.quit());
loop.run();
