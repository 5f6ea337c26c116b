#!/usr/bin/python3
"""CPU of the agent in the states a user leaves it in for hours, against a
bare WebKitGTK window doing the same visible work (bench/webview_floor), run
interleaved, several pairs, each process tree in a cgroup of its own so that
the web processes and every short-lived tool count.

States (the agent goes through them in one run, as a user does, signing in
and clocking in through the page by pointer and keys against the stand-in
workspace server, whose month lists 200 sessions):
  sign-in     sign-in view open, untouched     floor: --focused-input
  tracker     signed in, not clocked in        floor: plain page
  clocked-in  clocked in, tracker shown         floor: --changing-line
  minimised   clocked in, window minimised      floor: plain page, minimised
Screenshot uploads during the minimised hold are counted and their CPU
(the samples around each upload) is reported apart from the probes'.

Each state is measured on two desktops, one table each: without an
accessibility bus (the toolkit bridge off, nobody owning org.a11y.Bus), and
with one, as GNOME and most desktops run it: at-spi-bus-launcher and its
registry on the session bus, the bridge on in the agent and the floor alike.
The bus's own processes are the desktop's and are not counted.

Needs a display and a session bus (scripts/with-desktop.sh); starts openbox.
  idle_cpu_bench [--hold S] [--settle S] [--pairs N] [--states a,b] [--bus none,a11y]
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

AGENT = "@AGENT@"
FLOOR = "@FLOOR@"
SERVER = "@SERVER@"

STATES = ["sign-in", "tracker", "clocked-in", "minimised"]
FLOOR_MODE = {"sign-in": ["--focused-input"], "tracker": [], "clocked-in": ["--changing-line"], "minimised": []}


# ---- CPU accounting -------------------------------------------------------

def cgroup_root():
    for root in ("/sys/fs/cgroup", "/sys/fs/cgroup/unified"):
        if os.path.exists(os.path.join(root, "cgroup.procs")) and os.path.exists(os.path.join(root, "cgroup.stat")):
            try:
                probe = os.path.join(root, f"idle-cpu-probe-{os.getpid()}")
                os.mkdir(probe)
                os.rmdir(probe)
                return root
            except OSError:
                pass
    return None


class Tree:
    """A started process tree and its CPU so far, in seconds."""

    def __init__(self, argv, env, root, name):
        self.group = None
        if root:
            self.group = os.path.join(root, f"idle-cpu-{os.getpid()}-{name}-{time.monotonic_ns()}")
            os.mkdir(self.group)
        group = self.group

        def enter():
            os.setsid()
            if group:
                with open(os.path.join(group, "cgroup.procs"), "w") as f:
                    f.write(str(os.getpid()))

        self.proc = subprocess.Popen(argv, env=env, preexec_fn=enter, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.reaped_cpu = 0.0  # descendants gone before a sample, when counted from /proc
        self.last_seen = {}

    def cpu(self):
        if self.group:
            with open(os.path.join(self.group, "cpu.stat")) as f:
                for line in f:
                    k, v = line.split()
                    if k == "usage_usec":
                        return int(v) / 1e6
        # No cgroup: the tree from /proc; utime+stime of each process plus
        # cutime+cstime, which hold the children it has waited for.
        tick = os.sysconf("SC_CLK_TCK")
        total = 0.0
        for pid in self.pids():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                total += sum(int(x) for x in fields[11:15]) / tick
            except OSError:
                pass
        return total

    def pids(self):
        if self.group:
            with open(os.path.join(self.group, "cgroup.procs")) as f:
                return [int(p) for p in f.read().split()]
        children = {}
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/stat") as f:
                        ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                    children.setdefault(ppid, []).append(int(entry))
                except OSError:
                    pass
        out, todo = [], [self.proc.pid]
        while todo:
            p = todo.pop()
            out.append(p)
            todo.extend(children.get(p, []))
        return out

    def pss_mib(self, pids):
        total = 0
        for pid in pids:
            try:
                with open(f"/proc/{pid}/smaps_rollup") as f:
                    for line in f:
                        if line.startswith("Pss:"):
                            total += int(line.split()[1])
            except OSError:
                pass
        return total / 1024

    def core_and_web_pss(self):
        core = self.pss_mib([self.proc.pid])
        rest = [p for p in self.pids() if p != self.proc.pid]
        return core, self.pss_mib(rest)

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except OSError:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        if self.group:
            for _ in range(100):
                try:
                    with open(os.path.join(self.group, "cgroup.procs")) as f:
                        left = [int(p) for p in f.read().split()]
                    for p in left:
                        os.kill(p, signal.SIGKILL)
                    os.rmdir(self.group)
                    break
                except OSError:
                    time.sleep(0.1)


def quiet(tree, limit=90):
    """Waits until the tree's start-up or last step has died down: two
    seconds in a row under a tenth of one core, or `limit` seconds."""
    deadline = time.monotonic() + limit
    calm = 0
    while time.monotonic() < deadline and calm < 2:
        before = tree.cpu()
        time.sleep(1)
        calm = calm + 1 if tree.cpu() - before < 0.1 else 0


def settle(tree, args):
    quiet(tree)
    time.sleep(args.settle)


def hold(tree, seconds, sample=None):
    """CPU-s per hour over `seconds`; with `sample`, the per-second usage too."""
    start_cpu, start = tree.cpu(), time.monotonic()
    samples = []
    end = start + seconds
    while time.monotonic() < end:
        time.sleep(min(1.0, max(0.0, end - time.monotonic())))
        samples.append((time.monotonic(), tree.cpu()))
    used = tree.cpu() - start_cpu
    per_hour = used * 3600 / (time.monotonic() - start)
    return (per_hour, samples) if sample else per_hour


# ---- the desktop and the page -------------------------------------------

def xdotool(*args):
    subprocess.run(["xdotool", *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)


def wait_window(pid, limit=90):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Pelvane$"], capture_output=True,
                             text=True).stdout.split()
        for w in out:
            wp = subprocess.run(["xdotool", "getwindowpid", w], capture_output=True, text=True).stdout.strip()
            if wp == str(pid) or not wp:
                return w
        time.sleep(0.2)
    raise RuntimeError("no window")


class Server:
    def __init__(self, home):
        self.proc = subprocess.Popen([SERVER, "--email", "ada@example.com", "--password", "pw", "--log-requests",
                                      "--month-sessions", "200"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd=home)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            raise RuntimeError(f"workspace server: {line!r}")
        self.url = f"http://127.0.0.1:{line.split()[1]}"
        self.requests = []  # (monotonic time, method, target)
        self.lock = threading.Lock()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.proc.stdout:
            if line.startswith("REQUEST "):
                r = json.loads(line[8:])
                with self.lock:
                    self.requests.append((time.monotonic(), r.get("method", ""), r.get("target", "")))

    def count(self, part, method=None):
        with self.lock:
            return sum(1 for _, m, t in self.requests if part in t and (method is None or m == method))

    def times(self, part):
        with self.lock:
            return [at for at, _, t in self.requests if part in t]

    def wait(self, part, n, limit=60):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.count(part) >= n:
                return True
            time.sleep(0.1)
        return False

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


# ---- the accessibility bus ----------------------------------------------

def a11y_bus_address(env):
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                          "--method", "org.a11y.Bus.GetAddress"], capture_output=True, text=True, env=env)
    text = out.stdout
    return text[text.find("'") + 1:text.rfind("'")] if out.returncode == 0 and text.count("'") >= 2 else None


def a11y_bus_owned():
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", "org.a11y.Bus"],
                         capture_output=True, text=True)
    return "true" in out.stdout


class SessionBus:
    """A session bus of the bench's own, with every installed service but the
    accessibility bus: left startable on demand, the toolkit or the web
    process would start it when they look for it, and no run would be
    without one."""

    def __init__(self, folder):
        services = os.path.join(folder, "services")
        os.makedirs(services)
        installed = "/usr/share/dbus-1/services"
        for name in os.listdir(installed) if os.path.isdir(installed) else []:
            if name != "org.a11y.Bus.service":
                os.symlink(os.path.join(installed, name), os.path.join(services, name))
        config = os.path.join(folder, "bus.conf")
        with open(config, "w") as f:
            f.write(f"""<busconfig><type>session</type><listen>unix:dir={folder}</listen>
<auth>EXTERNAL</auth><servicedir>{services}</servicedir>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>""")
        self.proc = subprocess.Popen(["dbus-daemon", "--config-file", config, "--nofork", "--print-address"],
                                     stdout=subprocess.PIPE, text=True, preexec_fn=os.setsid)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("the session bus did not start")

    def stop(self):
        os.killpg(self.proc.pid, signal.SIGTERM)
        self.proc.wait()


class A11yBus:
    """The desktop's accessibility bus: at-spi-bus-launcher on the session
    bus, which starts the bus and its registry and records the address on
    the X root window, as a desktop session starts it."""

    def __init__(self):
        env = {k: v for k, v in os.environ.items() if k != "NO_AT_BRIDGE"}
        self.proc = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env=env,
                                     preexec_fn=os.setsid, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        self.address = None
        while time.monotonic() < deadline and not self.address:
            time.sleep(0.2)
            self.address = a11y_bus_address(env)
        if not self.address:
            self.stop()
            raise RuntimeError("the accessibility bus did not start")
        # The registry answers on the bus once it is up.
        while time.monotonic() < deadline:
            reg = subprocess.run(["gdbus", "call", "--address", self.address, "--dest", "org.a11y.atspi.Registry",
                                  "--object-path", "/org/a11y/atspi/accessible/root", "--method",
                                  "org.freedesktop.DBus.Peer.Ping"], capture_output=True)
            if reg.returncode == 0:
                break
            time.sleep(0.2)

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(10)
        except (OSError, subprocess.TimeoutExpired):
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        # The launcher's record on the root window outlives it.
        subprocess.run(["xprop", "-root", "-remove", "AT_SPI_BUS"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


BUS_ENV = {}  # what the desktop's bus adds to each started process's environment


def fresh_env(base):
    env = dict(os.environ)
    if "NO_AT_BRIDGE" in BUS_ENV:
        env.pop("NO_AT_BRIDGE", None)
    else:
        env["NO_AT_BRIDGE"] = "1"
    for k, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                   ("XDG_CACHE_HOME", "cache"), ("XDG_STATE_HOME", "state")):
        env[k] = os.path.join(base, sub)
        os.makedirs(env[k], exist_ok=True)
    return env


def run_agent(args, root, results):
    base = tempfile.mkdtemp(prefix="idle-cpu-agent-")
    server = Server(base)
    env = fresh_env(base)
    env["PELVANE_API_URL"] = server.url
    tree = Tree([args.agent], env, root, "agent")
    try:
        window = wait_window(tree.proc.pid)
        xdotool("windowactivate", "--sync", window)
        settle(tree, args)
        core, web = tree.core_and_web_pss()
        results.setdefault("core-pss", {}).setdefault("agent", []).append(core)
        results.setdefault("web-pss", {}).setdefault("agent", []).append(web)
        if "sign-in" in args.states:
            results["sign-in"]["agent"].append(hold(tree, args.hold))
        # Sign in by keys, as the shipped-page test does; retried when the
        # page took the keys before it was ready.
        for _ in range(3):
            xdotool("mousemove", "--window", window, "210", "297", "click", "1")
            xdotool("type", "--delay", "15", "ada@example.com")
            xdotool("key", "Tab")
            xdotool("type", "--delay", "15", "pw")
            xdotool("key", "Return")
            if server.wait("/auth/login", 1, 20):
                break
        if not server.wait("/time-sessions", 1, 60):
            raise RuntimeError("the tracker did not load")
        settle(tree, args)
        if "tracker" in args.states:
            results["tracker"]["agent"].append(hold(tree, args.hold))
        for _ in range(3):
            xdotool("mousemove", "--window", window, "60", "30", "click", "1")
            for k in ("Tab", "Tab", "Down", "Tab", "Down", "Tab", "Return"):
                xdotool("key", k)
            if server.wait("/time-sessions/start", 1, 20):
                break
        else:
            raise RuntimeError("clock in was not sent")
        # The pointer rests on plain text, so no hover colour is left on.
        xdotool("mousemove", "--window", window, "210", "140")
        settle(tree, args)
        if "clocked-in" in args.states:
            results["clocked-in"]["agent"].append(hold(tree, args.hold))
        if "minimised" in args.states:
            xdotool("windowminimize", "--sync", window)
            settle(tree, args)
            start = time.monotonic()
            per_hour, samples = hold(tree, args.hold, sample=True)
            uploads = [t for t in server.times("/screenshots/upload") if t >= start]
            # A capture cycle's CPU: the samples from 4 s before its upload to 1 s after.
            capture = 0.0
            prev = None
            for at, cpu in samples:
                if prev is not None and any(u - 4 <= at <= u + 1 for u in uploads):
                    capture += cpu - prev[1]
                prev = (at, cpu)
            span = samples[-1][0] - start if samples else args.hold
            probes = per_hour - capture * 3600 / span
            results["minimised"]["agent"].append(probes)
            results.setdefault("minimised-all", []).append(per_hour)
            results.setdefault("cycles", []).append((len(uploads), capture))
    finally:
        tree.stop()
        server.stop()
        shutil.rmtree(base, ignore_errors=True)


def run_floor(args, root, results, state, pss=False):
    base = tempfile.mkdtemp(prefix="idle-cpu-floor-")
    tree = Tree([FLOOR, *FLOOR_MODE[state]], fresh_env(base), root, "floor")
    try:
        window = wait_window(tree.proc.pid)
        xdotool("windowactivate", "--sync", window)
        if state == "minimised":
            xdotool("windowminimize", "--sync", window)
        settle(tree, args)
        if pss:
            core, web = tree.core_and_web_pss()
            results.setdefault("core-pss", {}).setdefault("floor", []).append(core)
            results.setdefault("web-pss", {}).setdefault("floor", []).append(web)
        results[state]["floor"].append(hold(tree, args.hold))
    finally:
        tree.stop()
        shutil.rmtree(base, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--hold", type=float, default=120, help="seconds each state is held (default 120)")
    p.add_argument("--settle", type=float, default=15,
                   help="seconds from the end of a step's work to the hold; over the caret's 10 s rest (default 15)")
    p.add_argument("--pairs", type=int, default=3)
    p.add_argument("--states", default=",".join(STATES))
    p.add_argument("--bus", default="none,a11y", help="desktops: none (no accessibility bus), a11y (default both)")
    p.add_argument("--agent", default=AGENT, help="the agent's executable (default the one built beside)")
    args = p.parse_args()
    args.states = args.states.split(",")
    buses = args.bus.split(",")
    root = cgroup_root()
    bus_folder = tempfile.mkdtemp(prefix="idle-cpu-bus-")
    session_bus = SessionBus(bus_folder)
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = session_bus.address
    wm = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    tables = {}
    try:
        for bus in buses:
            tables[bus] = run_desktop(args, root, bus)
    finally:
        wm.terminate()
        wm.wait()
        session_bus.stop()
        shutil.rmtree(bus_folder, ignore_errors=True)

    print(f"agent {args.agent}")
    print(f"accounting: {'cgroup v2 at ' + root if root else '/proc utime+stime of the tree'}; "
          f"hold {args.hold:g} s, settle {args.settle:g} s, {args.pairs} pairs; load {os.getloadavg()[0]:.1f}")
    for bus in buses:
        results, note = tables[bus]
        print()
        print(f"{'with the accessibility bus' if bus == 'a11y' else 'without an accessibility bus'}{note}")
        print_table(args, results)


def run_desktop(args, root, bus):
    """Runs the pairs on one desktop; its results and a note on the bus."""
    results = {s: {"agent": [], "floor": []} for s in STATES}
    BUS_ENV.clear()
    a11y = None
    if bus == "a11y":
        a11y = A11yBus()
        BUS_ENV["NO_AT_BRIDGE"] = None
    try:
        for pair in range(args.pairs):
            floors = lambda: [run_floor(args, root, results, s, pss=(i == 0)) for i, s in enumerate(args.states)]
            if pair % 2 == 0:
                run_agent(args, root, results)
                floors()
            else:
                floors()
                run_agent(args, root, results)
            print(f"{bus}: pair {pair + 1} of {args.pairs} done", file=sys.stderr, flush=True)
        # Without a bus, nothing may have started one on demand either.
        note = f" (bus {a11y.address.split(',')[0]})" if a11y else (
            " (but org.a11y.Bus was started on demand!)" if a11y_bus_owned() else "")
    finally:
        if a11y:
            a11y.stop()
    return results, note


def print_table(args, results):
    print(f"{'state':<22} {'agent CPU-s/h':>6} {'floor CPU-s/h':>14} {'ratio':>7}")
    med = lambda v: statistics.median(v) if v else float("nan")
    for s in args.states:
        a, f = med(results[s]["agent"]), med(results[s]["floor"])
        label = s + (" (probes)" if s == "minimised" else "")
        print(f"{label:<22} {a:>6.1f} {f:>14.1f} {a / f if f else float('nan'):>7.2f}")
    for key, unit in (("core-pss", "core PSS MiB"), ("web-pss", "web+net PSS MiB")):
        if key in results:
            a, f = med(results[key].get("agent", [])), med(results[key].get("floor", []))
            print(f"{unit:<22} {a:>6.1f} {f:>14.1f} {a / f if f else float('nan'):>7.2f}")
    if results.get("minimised-all"):
        print(f"{'minimised (all)':<22} {med(results['minimised-all']):>6.1f}   (with the capture cycles)")
    for n, cpu in results.get("cycles", []):
        print(f"minimised: {n} capture cycles, {cpu / n if n else 0:.2f} CPU-s per cycle")


if __name__ == "__main__":
    main()
