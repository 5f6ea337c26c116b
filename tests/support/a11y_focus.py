#!/usr/bin/python3
"""Follows the keyboard focus as a screen reader does: prints one JSON line
per change, "FOCUS" then the focused node's role, name and, for text, its
text, or "FOCUS null" when the focused node loses the focus and nothing
takes it. Prints "READY" once it listens."""
import json
import sys

import pyatspi

current = None


def describe(node):
    entry = {"role": "", "name": "", "text": ""}
    try:
        # Names change with the page (a button's label does): read them anew.
        node.clear_cache()
    except Exception:
        pass
    try:
        entry["role"] = node.getRoleName()
        entry["name"] = node.name or ""
    except Exception:
        pass
    try:
        t = node.queryText()
        entry["text"] = t.getText(0, min(t.characterCount, 200))
    except Exception:
        pass
    return entry


def on_focus(event):
    global current
    try:
        key = hash(event.source)
    except Exception:
        return
    if event.detail1:
        current = key
        print("FOCUS " + json.dumps(describe(event.source)), flush=True)
    elif key == current:
        current = None
        print("FOCUS null", flush=True)


pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
print("READY", flush=True)
pyatspi.Registry.start()
