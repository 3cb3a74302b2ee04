#!/usr/bin/env python3
"""Fails when a source file includes a header its library may not use.

Each layer may include only the project folders listed for it; the widget-free layers may not include
any Qt Widgets header (their names are read from the installed QtWidgets folder). Two modules of one
layer may not include each other, and only the entry point and the window's own files see the window.
"""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")

# (folder prefix, allowed project include prefixes, widgets allowed); the longest matching prefix wins.
LAYERS = [
    ("common/", ["common/"], False),
    ("store/", ["store/"], False),
    ("webserver/http/", ["webserver/http/"], False),
    ("webserver/", ["webserver/", "store/"], False),
    ("desktop/engine/", ["desktop/engine/", "store/", "webserver/http/"], False),
    ("ui/", ["ui/"], True),
    # The two account libraries never include each other; both compile in their own copy of common/.
    ("accounts/", ["accounts/account_types.h"], False),
    ("accounts/common/", ["accounts/common/", "accounts/account_types.h"], False),
    ("accounts/rosterbook/", ["accounts/rosterbook/", "accounts/common/", "accounts/account_types.h"], False),
    ("accounts/tokenwell/", ["accounts/tokenwell/", "accounts/common/", "accounts/account_types.h"], False),
    ("account_ui/", ["account_ui/", "ui/", "webserver/http/", "accounts/"], True),
    ("desktop/main.cpp", ["desktop/", "store/", "ui/", "webserver/", "account_ui/", "accounts/"], True),
    ("desktop/", ["desktop/", "store/", "ui/", "account_ui/", "accounts/"], True),
]
# Files allowed to include the main window's header besides the window itself.
WINDOW_HEADER = "desktop/main_window.h"
WINDOW_FILES = {"desktop/main_window.cpp", "desktop/web_server_child.cpp", "desktop/main.cpp"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
PROJECT_FOLDERS = ("store/", "webserver/", "desktop/", "ui/", "accounts/", "account_ui/", "tests/")
# Header-only types without dependencies that every layer may include.
SHARED = ("common/",)


def widget_headers():
    names = set()
    for base in ("/usr/include/x86_64-linux-gnu/qt6/QtWidgets", "/usr/include/qt6/QtWidgets"):
        if os.path.isdir(base):
            names.update(os.listdir(base))
    names.add("QtWidgets")
    return names


def layer_of(path):
    best = None
    for prefix, allowed, widgets in LAYERS:
        if path == prefix or (prefix.endswith("/") and path.startswith(prefix)):
            if best is None or len(prefix) > len(best[0]):
                best = (prefix, allowed, widgets)
    return best


def sources():
    for top in ("common", "store", "webserver", "desktop", "ui", "accounts", "account_ui"):
        for folder, _, files in os.walk(os.path.join(ROOT, top)):
            for name in files:
                if name.endswith((".h", ".cpp")):
                    full = os.path.join(folder, name)
                    yield os.path.relpath(full, ROOT).replace(os.sep, "/")


def main():
    widgets = widget_headers()
    problems = []
    edges = {}
    for path in sorted(sources()):
        layer = layer_of(path)
        if layer is None:
            continue
        prefix, allowed, widgets_ok = layer
        module = os.path.splitext(path)[0]
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                kind, target = m.groups()
                where = f"{path}:{number}: "
                if kind == '"' and target.startswith(PROJECT_FOLDERS):
                    if target.startswith("tests/"):
                        problems.append(where + f"program code includes test code {target}")
                    elif not any(target.startswith(a) for a in allowed + list(SHARED)):
                        problems.append(where + f"{prefix} may not include {target}")
                    if target == WINDOW_HEADER and path not in WINDOW_FILES:
                        problems.append(where + "only the window's own files and the entry point see the window")
                    other = os.path.splitext(target)[0]
                    if other != module:
                        edges.setdefault(module, set()).add(other)
                elif kind == "<" and not widgets_ok:
                    first = target.split("/")[0]
                    if first in widgets or target.split("/")[-1] in widgets and first == "QtWidgets":
                        problems.append(where + f"{prefix} is widget-free but includes <{target}>")
    for a, targets in edges.items():
        for b in targets:
            if a < b and a in edges.get(b, set()):
                problems.append(f"{a} and {b} include each other")
    for p in problems:
        print(p)
    print(f"layering: {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
