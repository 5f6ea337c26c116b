#!/usr/bin/python3
"""Prints, as one JSON line, the accessibility tree that the desktop's
AT-SPI registry exposes for the application with the given process id and
its web content: each node's role, name and, for text, its text."""
import json
import sys
import time

import pyatspi


def text_of(node):
    try:
        t = node.queryText()
        return t.getText(0, t.characterCount)
    except NotImplementedError:
        return ""
    except Exception:
        return ""


def walk(node, depth, out, seen):
    if node is None or depth > 60 or len(out) > 20000:
        return
    key = hash(node)
    if key in seen:
        return
    seen.add(key)
    try:
        role = node.getRoleName()
        name = node.name or ""
        states = node.getState()
        entry = {
            "role": role,
            "name": name,
            "text": text_of(node)[:200],
            "focusable": states.contains(pyatspi.STATE_FOCUSABLE),
            "live": (node.get_attributes() or {}).get("live", "") if hasattr(node, "get_attributes") else "",
        }
        try:
            entry["live"] = dict(a.split(":", 1) for a in node.getAttributes() if ":" in a).get("live", "")
        except Exception:
            pass
        out.append(entry)
        for i in range(node.childCount):
            walk(node.getChildAtIndex(i), depth + 1, out, seen)
    except Exception:
        return


def main():
    pids = {int(p) for p in sys.argv[1:]}
    # Generous: under load the web content joins the tree late.
    deadline = time.time() + 75
    nodes = []
    while time.time() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        nodes = []
        for app in desktop:
            if app is None:
                continue
            try:
                if pids and app.get_process_id() not in pids and not app.name.startswith("WebKit"):
                    continue
            except Exception:
                continue
            walk(app, 0, nodes, set())
        if any(n["role"] in ("push button", "button") for n in nodes):
            break
        time.sleep(0.5)
    if not nodes:
        try:
            seen = [(a.name, a.get_process_id()) for a in pyatspi.Registry.getDesktop(0) if a is not None]
        except Exception as e:
            seen = str(e)
        print("no tree for", sorted(pids), "among", seen, file=sys.stderr)
    print(json.dumps(nodes))


main()
