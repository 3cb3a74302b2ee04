#!/usr/bin/env python3
"""The layer check against a copy of the tree with one rule broken at a time.

Usage: check_layers_test.py SOURCE_ROOT BUILD QT_WIDGETS_LIBRARY
Each include case edits a git copy of the tracked files, whose compile commands are BUILD's pointed at
the copy, and expects its message; the symbol cases build small archives under the project's library
names and expect theirs.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

SOURCE = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(SOURCE, "build"))
WIDGETS = sys.argv[3] if len(sys.argv) > 3 else "/usr/lib/x86_64-linux-gnu/libQt6Widgets.so"

# (label, {file: text appended, or the whole text of a new file}, expected message part; {line} is the
# last line of the last file). Each file is committed, even where .gitignore would keep it out.
INCLUDE_CASES = [
    ("angle include of the web server in the desktop",
     {"desktop/documents/document_viewer.cpp": "#include <webserver/web_upload_server.h>\n"},
     "desktop/documents/document_viewer.cpp:{line}: desktop may not include webserver/web_upload_server.h"),
    ("relative include of the web server in the window",
     {"desktop/main_window.cpp": '#include "../webserver/web_upload_server.h"\n'},
     "desktop/main_window.cpp:{line}: window may not include webserver/web_upload_server.h"),
    ("relative include of the store in the http plumbing",
     {"http/http_reply.cpp": '#include "../store/paths.h"\n'},
     "http/http_reply.cpp:{line}: http may not include store/paths.h"),
    ("account dialogs in an account library",
     {"accounts/rosterbook/rosterbook.cpp": "#include <account_ui/account_host.h>\n"},
     "accounts/rosterbook/rosterbook.cpp:{line}: rosterbook may not include account_ui/account_host.h"),
    ("a new top folder",
     {"gadgets/gadget.cpp": '#include "webserver/web_upload_server.h"\n#include <QWidget>\n'},
     "gadgets/gadget.cpp: in no layer of the layer table"),
    ("a three-header cycle",
     {"store/cycle_a.h": '#pragma once\n#include "store/cycle_b.h"\n',
      "store/cycle_b.h": '#pragma once\n#include "cycle_c.h"\n',
      "store/cycle_c.h": "#pragma once\n#include <store/cycle_a.h>\n"},
     "include cycle: store/cycle_a -> store/cycle_b -> store/cycle_c -> store/cycle_a"),
    ("widgets in a widget-free layer",
     {"store/paths.cpp": "#include <QWidget>\n"},
     "store/paths.cpp:{line}: store may not use Qt Widgets (<QWidget>)"),
    ("the tests' HTTP library in the program, quoted",
     {"http/http_reply.cpp": '#include "httplib.h"\n'},
     'http/http_reply.cpp:{line}: http may not use cpp-httplib ("httplib.h")'),
    ("a second JSON library",
     {"webserver/web_json.cpp": "#include <QJsonDocument>\n"},
     "webserver/web_json.cpp:{line}: web may not use Qt JSON (<QJsonDocument>)"),
    ("an outside header the table does not list",
     {"store/paths.cpp": "#include <zlib.h>\n"},
     "store/paths.cpp:{line}: <zlib.h> belongs to zlib1g-dev"),
    ("a header that is nowhere",
     {"store/paths.cpp": '#include "store/no_such_header.h"\n'},
     'store/paths.cpp:{line}: "store/no_such_header.h" is neither a project file nor a header'),
    ("the window seen from a tab",
     {"desktop/documents/document_viewer.cpp": '#include "desktop/main_window.h"\n'},
     "desktop/documents/document_viewer.cpp:{line}: desktop may not include desktop/main_window.h"),
    ("the program's code including a test's",
     {"desktop/main.cpp": '#include "tests/support/temp_folder.h"\n'},
     "desktop/main.cpp:{line}: program may not include tests/support/temp_folder.h"),
    ("an include in a .inc file that a store file includes",
     {"store/paths_table.inc": '#include "webserver/web_upload_server.h"\n',
      "store/paths.cpp": '#include "store/paths_table.inc"\n'},
     "store/paths_table.inc:1: store may not include webserver/web_upload_server.h"),
    ("an include through a macro",
     {"store/paths.cpp": '#define QB_WEB_HEADER "webserver/web_upload_server.h"\n#include QB_WEB_HEADER\n'},
     "store/paths.cpp:{line}: store may not include webserver/web_upload_server.h"),
    ("a new top folder whose name starts with build",
     {"buildtools/tool.cpp": "int main() { return 0; }\n"},
     "buildtools/tool.cpp: in no layer of the layer table"),
    ("C++ without an ending in a new top folder",
     {"tools/helper": '#include <cstdio>\nint main() { return std::puts("help"); }\n'},
     "tools/helper: in no layer of the layer table"),
    # The compiler does not enter cycle_a.h again; the check finds what the directive names itself.
    ("a three-header cycle that a store file includes",
     {"store/cycle_a.h": '#pragma once\n#include "store/cycle_b.h"\n',
      "store/cycle_b.h": '#pragma once\n#include "cycle_c.h"\n',
      "store/cycle_c.h": "#pragma once\n#include <store/cycle_a.h>\n",
      "store/paths.cpp": '#include "store/cycle_a.h"\n'},
     "include cycle: store/cycle_a -> store/cycle_b -> store/cycle_c -> store/cycle_a"),
    # The store's and the web server's headers opened it first: the guard keeps it from being entered again.
    ("an outside header that the program's includes opened before",
     {"desktop/main.cpp": "#include <nlohmann/json.hpp>\n"},
     "desktop/main.cpp:{line}: program may not use nlohmann-json (<nlohmann/json.hpp>)"),
]

# .gitignore keeps every top folder named build* out of git; the compiler still opens what is in it.
IGNORED_HEADER = {"buildtools/paths_table.h": "#pragma once\n",
                  "store/paths.cpp": '#include "buildtools/paths_table.h"\n'}


def git(folder, *arguments):
    subprocess.run(["git", "-C", folder, "-c", "user.name=check", "-c", "user.email=check@localhost", *arguments],
                   check=True, capture_output=True)


def copy_tree(target, commands, compiled):
    """TARGET: a git copy of the tracked files. COMMANDS/compile_commands.json: the build's units of the
    files in COMPILED, their paths in the tree pointed at the copy; what the build generated is still
    read from BUILD. The other sources are read as text, as files no unit opens."""
    for path in check_layers.tracked_files(SOURCE):
        os.makedirs(os.path.join(target, os.path.dirname(path)), exist_ok=True)
        shutil.copy(os.path.join(SOURCE, path), os.path.join(target, path))
    git(target, "init", "-q")
    git(target, "add", "-A")
    git(target, "commit", "-q", "-m", "tree")
    inside = os.path.relpath(BUILD, SOURCE)
    tree_path = re.compile(re.escape(SOURCE) + "(?!/" + re.escape(inside) + r"(?:/|$))(?=/|$|\W)")
    with open(os.path.join(BUILD, "compile_commands.json"), encoding="utf-8") as f:
        units = [check_layers.Unit(entry) for entry in json.load(f)]
    entries = [{"directory": unit.directory, "file": tree_path.sub(target, unit.file),
                "arguments": [tree_path.sub(target, argument) for argument in unit.arguments]}
               for unit in units if os.path.relpath(unit.file, SOURCE) in compiled]
    missing = compiled - {os.path.relpath(unit.file, SOURCE) for unit in units}
    if missing:
        raise RuntimeError(f"{BUILD}/compile_commands.json does not compile {sorted(missing)}")
    os.makedirs(commands)
    with open(os.path.join(commands, "compile_commands.json"), "w", encoding="utf-8") as f:
        json.dump(entries, f)


class IncludeRules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.tree = os.path.join(cls.folder.name, "tree")
        cls.commands = os.path.join(cls.folder.name, "commands")
        # The files the cases edit that the build compiles: preprocessing every unit of the build
        # takes a minute, and the check of the real tree does that already.
        edited = {path for _, edits, _ in INCLUDE_CASES for path in edits} | set(IGNORED_HEADER)
        compiled = {path for path in edited if path.endswith(".cpp") and os.path.exists(os.path.join(SOURCE, path))}
        copy_tree(cls.tree, cls.commands, compiled)
        # Each case preprocesses again only the units that opened a file it changed.
        cls.cache = {}

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def check(self):
        return check_layers.check_includes(self.tree, check_layers.read_table(self.tree), self.commands, self.cache)

    def test_the_tree_passes(self):
        self.assertEqual(self.check(), [])

    def problems_with(self, edits, committed):
        """The check's problems with EDITS made and the files named in COMMITTED added to git, and the
        last line of the last file edited; the tree is put back after."""
        try:
            line = 0
            for path, text in edits.items():
                full = os.path.join(self.tree, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "a", encoding="utf-8") as f:
                    f.write(text)
                with open(full, encoding="utf-8") as f:
                    line = len(f.readlines())
            git(self.tree, "add", "-f", "--", *committed)
            return self.check(), line
        finally:
            git(self.tree, "reset", "-q", "--hard")
            git(self.tree, "clean", "-q", "-f", "-d", "-x")

    def test_each_broken_rule_is_found(self):
        for label, edits, expected in INCLUDE_CASES:
            with self.subTest(label):
                problems, line = self.problems_with(edits, committed=edits)
                wanted = expected.format(line=line)
                self.assertTrue(any(wanted in p for p in problems), f"{wanted!r} not in {problems}")

    def test_a_header_git_ignores_is_held_to_the_table_once_compiled(self):
        problems, _ = self.problems_with(IGNORED_HEADER, committed=["store/paths.cpp"])
        self.assertIn("buildtools/paths_table.h: in no layer of the layer table (README.md); add its folder to a row",
                      problems)


def archive(build, folder, name, code):
    """lib<name>.a in BUILD/folder, compiled from `code`."""
    os.makedirs(os.path.join(build, folder), exist_ok=True)
    source = os.path.join(build, folder, name + ".cpp")
    with open(source, "w", encoding="utf-8") as f:
        f.write(code)
    subprocess.run(["g++", "-c", source, "-o", source + ".o"], check=True)
    subprocess.run(["ar", "rcs", os.path.join(build, folder, f"lib{name}.a"), source + ".o"], check=True)


class SymbolRules(unittest.TestCase):
    def test_references_across_forbidden_pairs_are_found(self):
        with tempfile.TemporaryDirectory() as build:
            archive(build, "webserver", "quillbox_web", "int web_server_port() { return 8080; }\n")
            # Declared here, not included: the include check cannot see this reference.
            archive(build, "desktop", "quillbox_desktop",
                    "int web_server_port();\nint window_port() { return web_server_port(); }\n")
            archive(build, "store", "quillbox_store",
                    "class QWidget { public: void show(); };\nvoid show_it(QWidget& w) { w.show(); }\n")
            archive(build, "gadgets", "quillbox_gadgets", "int gadget() { return 1; }\n")
            table = check_layers.read_table(SOURCE)
            problems = check_layers.check_symbols(SOURCE, table, build, [f"Qt Widgets={WIDGETS}"])
            for wanted in ["quillbox_desktop (desktop, window) refers to 1 symbol(s) of web, which it may not use: "
                           "web_server_port()",
                           "quillbox_store (store) refers to 1 symbol(s) of Qt Widgets, which its rows do not name: "
                           "QWidget::show()",
                           "gadgets/libquillbox_gadgets.a: a library no row of the layer table names",
                           "layer table: quillbox_engine was not built"]:
                with self.subTest(wanted):
                    self.assertTrue(any(wanted in p for p in problems), f"{wanted!r} not in {problems}")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
