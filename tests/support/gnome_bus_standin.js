// Stands in for the GNOME Shell and mutter services the agent reads on the
// session bus, for tests on machines without them:
//   gjs gnome_bus_standin.js [--shell-version VERSION] [--idle-ms MILLISECONDS]
// Prints "ready" once it owns every name it serves.
const {Gio, GLib} = imports.gi;

const options = {};
for (let i = 0; i + 1 < ARGV.length; i += 2)
    options[ARGV[i]] = ARGV[i + 1];

const served = [];
// An exported object no longer referenced is collected and leaves the bus:
// the stand-in holds on to each for as long as it runs.
const exported = [];
if (options['--shell-version'] !== undefined) {
    const shell = Gio.DBusExportedObject.wrapJSObject(`
<node><interface name="org.gnome.Shell">
  <property name="ShellVersion" type="s" access="read"/>
</interface></node>`, {get ShellVersion() { return options['--shell-version']; }});
    shell.export(Gio.DBus.session, '/org/gnome/Shell');
    exported.push(shell);
    served.push('org.gnome.Shell');
}
if (options['--idle-ms'] !== undefined) {
    const monitor = Gio.DBusExportedObject.wrapJSObject(`
<node><interface name="org.gnome.Mutter.IdleMonitor">
  <method name="GetIdletime"><arg type="t" direction="out" name="idletime"/></method>
</interface></node>`, {GetIdletime() { return Number(options['--idle-ms']); }});
    monitor.export(Gio.DBus.session, '/org/gnome/Mutter/IdleMonitor/Core');
    exported.push(monitor);
    served.push('org.gnome.Mutter.IdleMonitor');
}

const loop = new GLib.MainLoop(null, false);
let owned = 0;
for (const name of served) {
    Gio.bus_own_name_on_connection(Gio.DBus.session, name, Gio.BusNameOwnerFlags.NONE,
        () => {
            if (++owned === served.length)
                print('ready');
        }, () => loop.quit());
}
loop.run();
