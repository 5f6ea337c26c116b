#!/usr/bin/python3
"""Finds the window of the application with the given process id in the
desktop's accessibility tree, prints as one JSON line the texts of its labels
and the names of its buttons, then presses its one button."""
import json
import sys
import time

import pyatspi


def collect(node, depth, labels, buttons):
    if node is None or depth > 30:
        return
    try:
        role = node.getRoleName()
        if role == "label" and node.name:
            labels.append(node.name)
        if role in ("push button", "button"):
            buttons.append(node)
        for i in range(node.childCount):
            collect(node.getChildAtIndex(i), depth + 1, labels, buttons)
    except Exception:
        return


def main():
    pid = int(sys.argv[1])
    # Generous: under load the window joins the tree late.
    deadline = time.time() + 75
    labels, buttons = [], []
    while time.time() < deadline:
        labels, buttons = [], []
        for app in pyatspi.Registry.getDesktop(0):
            try:
                if app is not None and app.get_process_id() == pid:
                    collect(app, 0, labels, buttons)
            except Exception:
                continue
        if buttons and labels:
            break
        time.sleep(0.2)
    print(json.dumps({"labels": labels, "buttons": [b.name for b in buttons]}), flush=True)
    if len(buttons) == 1:
        action = buttons[0].queryAction()
        for i in range(action.nActions):
            if action.getName(i) in ("click", "press", "activate"):
                action.doAction(i)
                break


main()
