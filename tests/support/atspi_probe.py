#!/usr/bin/python3
# Reads and drives the program's window over the AT-SPI bus as an assistive tool does.
#   atspi_probe.py list              one line per object, the window first, then its descendants in
#                                    order (depth first), tab-separated: depth, role (its number in
#                                    AT-SPI's enum, which stays where its names change), name,
#                                    description, value, the screen rectangle as x,y,width,height, and
#                                    the words the program's toolkit has for the role ("push button")
#   atspi_probe.py press NAME        does the first action of the object named NAME
#   atspi_probe.py action NAME ACT   does the action called ACT ("Toggle", "Increase", ...) of NAME
#   atspi_probe.py set NAME VALUE    sets the value of NAME (its Value interface)
# Objects are found anywhere under the window. Waits up to ten seconds for the program to appear
# on the bus with all its controls; exit code 1 when it does not, 2 when NAME or ACT is not there.
import sys
import time

import pyatspi

CONTROLS = 15  # what the window holds once it is made


def descendants(accessible):
    for child in accessible:
        if child is not None:
            yield child
            yield from descendants(child)


def window():
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == "lautomat" and app.childCount > 0:
                frame = app.getChildAtIndex(0)
                controls = [a for a in descendants(frame) if a.getRole() != pyatspi.ROLE_PANEL or a.name]
                if len(controls) >= CONTROLS:
                    return frame
        time.sleep(0.1)
    sys.exit(1)


def value(accessible):
    try:
        return str(accessible.queryValue().currentValue)
    except NotImplementedError:
        return ""


def rectangle(accessible):
    r = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return "%d,%d,%d,%d" % (r.x, r.y, r.width, r.height)


def listing(accessible, depth):
    print("\t".join([str(depth), str(int(accessible.getRole())), accessible.name, accessible.description,
                     value(accessible), rectangle(accessible), accessible.getLocalizedRoleName()]))
    for child in accessible:
        if child is not None:
            listing(child, depth + 1)


def action_index(accessible, action):
    try:
        act = accessible.queryAction()
    except NotImplementedError:
        return None
    for i in range(act.nActions):
        if action is None or act.getName(i) == action:
            return i
    return None


# The first object named NAME that has the action (the slider shares its
# name with its label, which has none) or a value.
def act(frame, name, action):
    for a in descendants(frame):
        if a.name == name:
            i = action_index(a, action)
            if i is not None:
                a.queryAction().doAction(i)
                return
    sys.exit(2)


def set_value(frame, name, number):
    for a in descendants(frame):
        if a.name == name and value(a) != "":
            a.queryValue().currentValue = number
            return
    sys.exit(2)


frame = window()
command = sys.argv[1]
if command == "list":
    listing(frame, 0)
elif command == "press":
    act(frame, sys.argv[2], None)
elif command == "action":
    act(frame, sys.argv[2], sys.argv[3])
elif command == "set":
    set_value(frame, sys.argv[2], float(sys.argv[3]))
