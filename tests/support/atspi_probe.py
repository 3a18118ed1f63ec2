#!/usr/bin/python3
# Reads the program's window from the AT-SPI bus as a screen reader does.
#   atspi_probe.py list            one line per object: role, name, description, value (tab-separated),
#                                  the window first, then its children in order
#   atspi_probe.py press NAME      does the first action (a click) of the child named NAME
# Waits up to ten seconds for the program to appear on the bus; exit code 1 when it does not.
import sys
import time

import pyatspi


def window():
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == "lautomat" and app.childCount > 0:
                frame = app.getChildAtIndex(0)
                if frame.childCount >= 15:
                    return frame
        time.sleep(0.1)
    sys.exit(1)


def value(accessible):
    try:
        return str(accessible.queryValue().currentValue)
    except NotImplementedError:
        return ""


frame = window()
if sys.argv[1] == "list":
    for a in [frame] + list(frame):
        print("\t".join([a.getRoleName(), a.name, a.description, value(a)]))
elif sys.argv[1] == "press":
    for a in frame:
        if a.name == sys.argv[2]:
            a.queryAction().doAction(0)
            sys.exit(0)
    sys.exit(1)
