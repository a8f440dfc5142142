#!/usr/bin/env python3
"""Checks the one-way dependencies between the subsystem folders.

Reads the #include lines of every source below the subsystem folders, finds
the project file each one names (the including file's folder first, then the
source root, as the compiler does for quoted includes) and reports every
include that the table below does not allow, with its file, line and rule.
Includes that name no project file (the standard library, Boost, libcurl...)
are not checked.

Usage: CheckLayers.py [SOURCE_ROOT]   (default: the folder above this script)
Exit status 0 when every include is allowed, 1 otherwise.
"""

import os
import re
import sys

# A source belongs to the longest folder below that holds it; it may include
# files below the folders (or the single files) listed for it. README's
# layout section states the same table: change both together.
FOUNDATION = "foundation/"
LIVE = "media/live/"
MEDIA = "media/"
CONTROL = "control/"
EVENTS = "events/"
RECORDINGS = "recordings/"
HOST = "plugin/host/"
DEVICE = "device/"
PLUGIN = "plugin/"

RULES = {
    FOUNDATION: [FOUNDATION],
    LIVE: [LIVE, FOUNDATION],
    MEDIA: [MEDIA, FOUNDATION],
    CONTROL: [CONTROL, MEDIA, FOUNDATION],
    # The metadata parser reads motion masks with control's mask reader.
    EVENTS: [EVENTS, "control/imaging/MotionMask.h", MEDIA, FOUNDATION],
    RECORDINGS: [RECORDINGS, FOUNDATION],
    HOST: [HOST, FOUNDATION],
    # Everything below the plug-in class: of plugin/ only the host boundary
    # and the device interface the manager drives.
    DEVICE: [DEVICE, CONTROL, EVENTS, MEDIA, RECORDINGS, HOST, "plugin/ipDevice.h", FOUNDATION],
    PLUGIN: [PLUGIN, DEVICE, CONTROL, EVENTS, MEDIA, RECORDINGS, FOUNDATION],
}

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def folder_of(path):
    """The rule a source path (relative, '/'-separated) falls under, or None."""
    best = None
    for folder in RULES:
        if path.startswith(folder) and (best is None or len(folder) > len(best)):
            best = folder
    return best


def allowed(rule, target):
    return any(target == entry or (entry.endswith("/") and target.startswith(entry))
               for entry in RULES[rule])


def resolve(root, source, quote, name):
    """The included project file relative to root, or None when it is no project file."""
    candidates = []
    if quote == '"':
        candidates.append(os.path.join(os.path.dirname(source), name))
    candidates.append(name)
    for candidate in candidates:
        relative = os.path.normpath(candidate).replace(os.sep, "/")
        if relative.startswith("../"):
            continue
        if os.path.isfile(os.path.join(root, relative)):
            return relative
    return None


def sources(root):
    tops = sorted({folder.split("/")[0] for folder in RULES})
    for top in tops:
        for directory, subdirs, files in os.walk(os.path.join(root, top)):
            subdirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    full = os.path.join(directory, name)
                    yield os.path.relpath(full, root).replace(os.sep, "/")


def check(root):
    faults = []
    count = 0
    for source in sources(root):
        rule = folder_of(source)
        if rule is None:
            continue
        count += 1
        with open(os.path.join(root, source), encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = resolve(root, source, match.group(1), match.group(2))
                if target is None or allowed(rule, target):
                    continue
                faults.append("%s:%d: includes %s, but %s may include only %s"
                              % (source, number, target, rule, ", ".join(RULES[rule])))
    return count, faults


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    root = os.path.abspath(root)
    count, faults = check(root)
    for fault in faults:
        print(fault)
    if count == 0:
        print("no sources found below %s" % root)
        return 1
    if faults:
        print("%d include(s) break the layer rules in %d sources" % (len(faults), count))
        return 1
    print("%d sources: every include keeps the layer rules" % count)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
