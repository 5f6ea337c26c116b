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
With --desktop gnome it brings its own desktop instead, and needs neither: a
real headless GNOME Shell (bench/gnome_session_host) with the companion
extension loaded, the agent's and the floor's X11 windows on its Xwayland,
both run as the Shell's user on its session bus. The Shell, Xwayland and the
buses are counted apart, in a cgroup of their own, as what they use beyond
their rate at rest; the agent's waited-for children (the gdbus runs there)
are counted apart too, on both desktops, and on GNOME the runs themselves,
as new connections to the session bus.
  idle_cpu_bench [--hold S] [--settle S] [--pairs N] [--states a,b] [--bus none,a11y] [--desktop gnome]
"""
import argparse
import json
import re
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
GNOME_HOST = "@GNOME_HOST@"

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

    def __init__(self, argv, env, root, name, user=None, pipes=False):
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
            if user:
                become(user)

        if pipes:
            self.proc = subprocess.Popen(argv, env=env, preexec_fn=enter, stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, text=True)
        else:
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
        return sum(process_cpu(pid) + process_cpu(pid, children=True) for pid in self.pids())

    def children_cpu(self):
        """The CPU of the children the top process has waited for: the short
        runs of desktop tools, as the web processes live on."""
        return process_cpu(self.proc.pid, children=True)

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


def become(user):
    """In a child before its exec: the session's user (uid, gid), for good."""
    os.setgroups([])
    os.setgid(user[1])
    os.setuid(user[0])


def process_cpu(pid, children=False):
    """utime+stime of a process, or with `children` cutime+cstime of those it has waited for."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    first = 13 if children else 11
    return sum(int(x) for x in fields[first:first + 2]) / os.sysconf("SC_CLK_TCK")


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


def meters(tree):
    """What a hold counts: the tree, its top process's waited-for children,
    and on GNOME the desktop's processes and the Shell alone."""
    out = {"cpu": tree.cpu, "children": tree.children_cpu}
    if DESKTOP:
        out.update(DESKTOP.meters())
    return out


def hold(counters, seconds):
    """CPU-s per hour of each counter over `seconds`, and the per-second
    samples (time, values), the first at the start."""
    start = time.monotonic()
    samples = [(start, {k: c() for k, c in counters.items()})]
    end = start + seconds
    while time.monotonic() < end:
        time.sleep(min(1.0, max(0.0, end - time.monotonic())))
        samples.append((time.monotonic(), {k: c() for k, c in counters.items()}))
    span = samples[-1][0] - start
    return {k: (samples[-1][1][k] - samples[0][1][k]) * 3600 / span for k in counters}, samples


def held(tree, seconds):
    """hold() of the tree's meters; on GNOME with the runs of bus clients an
    hour as "runs": each gdbus run is a new connection to the session bus,
    and nothing else connects anew while a state is held."""
    before = DESKTOP.last_connection() if DESKTOP else 0
    rates, samples = hold(meters(tree), seconds)
    if DESKTOP:
        # Less the bench's own look at the end.
        rates["runs"] = (DESKTOP.last_connection() - before - 1) * 3600 / (samples[-1][0] - samples[0][0])
    return rates, samples


def record(results, state, who, rates):
    """Files one hold's rates."""
    results[state][who].append(rates["cpu"])
    for k in ("children", "runs", "desktop", "shell"):
        if k in rates:
            results[state].setdefault(f"{who} {k}", []).append(rates[k])


# ---- the desktop and the page -------------------------------------------

def xdotool(*args):
    # A --sync that the window manager never satisfies must not hold the run.
    try:
        subprocess.run(["xdotool", *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False,
                       timeout=30)
    except subprocess.TimeoutExpired:
        print(f"xdotool {' '.join(args)}: no answer in 30 s", file=sys.stderr)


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


def activate(window):
    """Gives the window (the agent's or the floor's, both named Pelvane) the
    focus. On GNOME the Shell must say so too, and not from its overview,
    where keys would go to its search."""
    xdotool("windowactivate", "--sync", window)
    if not DESKTOP:
        return
    for _ in range(10):
        if "Pelvane" in DESKTOP.focused():
            return
        DESKTOP.escape()
        time.sleep(1)
        xdotool("windowactivate", "--sync", window)
    raise RuntimeError(f"the Shell does not see the window focused: {DESKTOP.focused()!r}")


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


# ---- the GNOME desktop ---------------------------------------------------

class GnomeDesktop:
    """A real headless GNOME Shell of the bench's own (gnome_session_host),
    its whole process tree in a cgroup: the Shell, Xwayland, the buses."""

    def __init__(self, root, args):
        self.tree = Tree([GNOME_HOST], dict(os.environ), root, "gnome", pipes=True)
        self.env, self.user, self.shell = {}, None, None
        for line in self.tree.proc.stdout:
            word, _, rest = line.strip().partition(" ")
            if word == "env":
                name, _, value = rest.partition("=")
                self.env[name] = value
            elif word == "user":
                self.user = tuple(int(x) for x in rest.split())
            elif word == "shell":
                self.shell = int(rest)
            elif word == "ready":
                break
        if self.shell is None:
            self.stop()
            raise RuntimeError("the GNOME session did not start")
        # The tools the bench runs itself (xdotool, xprop, gdbus) reach the
        # session's Xwayland and bus.
        for name in ("DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"):
            os.environ[name] = self.env[name]
        self.rest_seconds = args.rest
        settle(self.tree, args)
        self.rests = [self.measure_rest()]

    def measure_rest(self):
        """The desktop's CPU-s per hour with nothing of the bench's on it. The
        Shell keeps some work of the login up for a while after it has calmed
        down, so it is measured again at the end, and the two averaged."""
        return hold(self.meters(), self.rest_seconds)[0]

    def end_rest(self):
        self.rests.append(self.measure_rest())

    def rest(self, k):
        return statistics.mean(r[k] for r in self.rests)

    def meters(self):
        return {"desktop": self.tree.cpu, "shell": lambda: process_cpu(self.shell)}

    def last_connection(self):
        """The serial of the newest connection to the session bus: the
        unique name ":1.N" it gave the gdbus run that asks."""
        out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                              "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"],
                             capture_output=True, text=True).stdout
        return max(int(n) for n in re.findall(r"':1\.(\d+)'", out))

    def escape(self):
        """Escape through the Shell's own input: it leaves the overview."""
        self.tree.proc.stdin.write("escape\n")
        self.tree.proc.stdin.flush()
        return self.tree.proc.stdout.readline().strip() == "done"

    def focused(self):
        out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.gnome.Shell", "--object-path",
                              "/com/pelvane/WindowTracker", "--method", "com.pelvane.WindowTracker.GetFocused"],
                             capture_output=True, text=True)
        return out.stdout

    def own(self, path):
        for folder, dirs, files in os.walk(path):
            for name in [folder, *(os.path.join(folder, n) for n in dirs + files)]:
                os.lchown(name, *self.user)

    def stop(self):
        # The end of its input ends the session, the Shell first.
        try:
            self.tree.proc.stdin.close()
            self.tree.proc.wait(60)
        except (OSError, subprocess.TimeoutExpired):
            pass
        self.tree.stop()


DESKTOP = None  # the GnomeDesktop, with --desktop gnome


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
        env = {k: v for k, v in (DESKTOP.env if DESKTOP else os.environ).items() if k != "NO_AT_BRIDGE"}
        self.proc = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env=env,
                                     preexec_fn=as_session_user(setsid=True), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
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
                                  "org.freedesktop.DBus.Peer.Ping"], capture_output=True,
                                 preexec_fn=as_session_user())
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


def as_session_user(setsid=False):
    """A child's set-up that makes it the GNOME session's user, when there is one."""
    def enter():
        if setsid:
            os.setsid()
        if DESKTOP:
            become(DESKTOP.user)
    return enter


BUS_ENV = {}  # what the desktop's bus adds to each started process's environment


def fresh_env(base):
    """The environment of a fresh start: folders of its own in `base`. On
    GNOME the session's environment, and its settings folder, whose dconf
    database says which extensions the Shell has enabled."""
    env = dict(DESKTOP.env if DESKTOP else os.environ)
    if "NO_AT_BRIDGE" in BUS_ENV:
        env.pop("NO_AT_BRIDGE", None)
    else:
        env["NO_AT_BRIDGE"] = "1"
    folders = [("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_CACHE_HOME", "cache"), ("XDG_STATE_HOME", "state")]
    if not DESKTOP:
        folders.append(("XDG_CONFIG_HOME", "config"))
    for k, sub in folders:
        env[k] = os.path.join(base, sub)
        os.makedirs(env[k], exist_ok=True)
    if DESKTOP:
        env["GDK_BACKEND"] = "x11"
        DESKTOP.own(base)
    return env


def session_user():
    return DESKTOP.user if DESKTOP else None


def run_agent(args, root, results):
    base = tempfile.mkdtemp(prefix="idle-cpu-agent-")
    server = Server(base)
    env = fresh_env(base)
    env["PELVANE_API_URL"] = server.url
    tree = Tree([args.agent], env, root, "agent", user=session_user())
    try:
        window = wait_window(tree.proc.pid)
        activate(window)
        settle(tree, args)
        core, web = tree.core_and_web_pss()
        results.setdefault("core-pss", {}).setdefault("agent", []).append(core)
        results.setdefault("web-pss", {}).setdefault("agent", []).append(web)
        if "sign-in" in args.states:
            record(results, "sign-in", "agent", held(tree, args.hold)[0])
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
            record(results, "tracker", "agent", held(tree, args.hold)[0])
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
            record(results, "clocked-in", "agent", held(tree, args.hold)[0])
        if "minimised" in args.states:
            xdotool("windowminimize", "--sync", window)
            settle(tree, args)
            start = time.monotonic()
            per_hour, samples = held(tree, args.hold)
            uploads = [t for t in server.times("/screenshots/upload") if t >= start]
            # A capture cycle's CPU: the samples from 4 s before its upload to
            # 1 s after; on GNOME one gdbus run asks the extension for it.
            capture = {k: 0.0 for k in per_hour}
            if "runs" in capture:
                capture["runs"] = len(uploads)
            for (_, prev), (at, now) in zip(samples, samples[1:]):
                if any(u - 4 <= at <= u + 1 for u in uploads):
                    for k in now:
                        capture[k] += now[k] - prev[k]
            span = samples[-1][0] - start
            record(results, "minimised", "agent", {k: per_hour[k] - capture[k] * 3600 / span for k in per_hour})
            results.setdefault("minimised-all", []).append(per_hour["cpu"])
            results.setdefault("cycles", []).append((len(uploads), capture["cpu"]))
    finally:
        tree.stop()
        server.stop()
        shutil.rmtree(base, ignore_errors=True)


def run_floor(args, root, results, state, pss=False):
    base = tempfile.mkdtemp(prefix="idle-cpu-floor-")
    tree = Tree([FLOOR, *FLOOR_MODE[state]], fresh_env(base), root, "floor", user=session_user())
    try:
        window = wait_window(tree.proc.pid)
        activate(window)
        if state == "minimised":
            xdotool("windowminimize", "--sync", window)
        settle(tree, args)
        if pss:
            core, web = tree.core_and_web_pss()
            results.setdefault("core-pss", {}).setdefault("floor", []).append(core)
            results.setdefault("web-pss", {}).setdefault("floor", []).append(web)
        record(results, state, "floor", held(tree, args.hold)[0])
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
    p.add_argument("--desktop", default="openbox", choices=["openbox", "gnome"],
                   help="openbox on the display given (default), or a headless GNOME Shell of the bench's own")
    p.add_argument("--rest", type=float, default=60,
                   help="seconds the GNOME desktop is measured at rest, with nothing of the bench's on it (default 60)")
    args = p.parse_args()
    args.states = args.states.split(",")
    buses = args.bus.split(",")
    root = cgroup_root()
    tables = {}
    global DESKTOP
    if args.desktop == "gnome":
        DESKTOP = GnomeDesktop(root, args)
        try:
            for bus in buses:
                tables[bus] = run_desktop(args, root, bus)
            DESKTOP.end_rest()
        finally:
            DESKTOP.stop()
    else:
        bus_folder = tempfile.mkdtemp(prefix="idle-cpu-bus-")
        session_bus = SessionBus(bus_folder)
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = session_bus.address
        wm = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
        try:
            for bus in buses:
                tables[bus] = run_desktop(args, root, bus)
        finally:
            wm.terminate()
            wm.wait()
            session_bus.stop()
            shutil.rmtree(bus_folder, ignore_errors=True)

    print(f"agent {args.agent}")
    print(f"desktop: {args.desktop}; accounting: {'cgroup v2 at ' + root if root else '/proc utime+stime of the tree'}; "
          f"hold {args.hold:g} s, settle {args.settle:g} s, {args.pairs} pairs; load {os.getloadavg()[0]:.1f}")
    if DESKTOP:
        at = lambda k: " and ".join(f"{r[k]:.1f}" for r in DESKTOP.rests)
        print(f"GNOME desktop at rest over {args.rest:g} s, before and after: {at('desktop')} CPU-s/h "
              f"(Shell, Xwayland, buses), of which gnome-shell {at('shell')}; "
              f"desktop+ and shell+ below are what they used beyond the mean")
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
    # Where it goes: the waited-for children (gdbus and the other tools),
    # and on GNOME the desktop's work beyond its rest.
    parts = [k for k in ("children", "runs", "desktop", "shell")
             if any(f"agent {k}" in results[s] for s in args.states)]
    label = {"children": "children", "runs": "gdbus runs", "desktop": "desktop+", "shell": "shell+"}
    print(f"{'CPU-s/h':<22} " + " ".join(f"{'agent ' + label[k]:>15}" for k in parts) + " "
          + " ".join(f"{'floor ' + label[k]:>15}" for k in parts))
    for s in args.states:
        # The desktop's figures are what it used beyond its rest.
        rest = lambda k: DESKTOP.rest(k) if k in ("desktop", "shell") else 0.0
        cells = [med(results[s].get(f"{who} {k}", [])) - rest(k) for who in ("agent", "floor") for k in parts]
        print(f"{s:<22} " + " ".join(f"{c:>15.1f}" for c in cells))


if __name__ == "__main__":
    main()
