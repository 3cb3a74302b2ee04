#!/usr/bin/env python3
"""The layer check against a copy of the tree with one rule broken at a time.

Usage: check_layers_test.py SOURCE_ROOT QT_WIDGETS_LIBRARY
Each include case edits a copy of the sources and README.md and expects its message; the symbol cases
build small archives under the project's library names and expect theirs.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

SOURCE = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
WIDGETS = sys.argv[2] if len(sys.argv) > 2 else "/usr/lib/x86_64-linux-gnu/libQt6Widgets.so"

# (label, {file: text appended, or the whole text of a new file}, expected message part)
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
]


def copy_sources(target):
    for path in check_layers.sources(SOURCE):
        os.makedirs(os.path.join(target, os.path.dirname(path)), exist_ok=True)
        shutil.copy(os.path.join(SOURCE, path), os.path.join(target, path))
    shutil.copy(os.path.join(SOURCE, "README.md"), os.path.join(target, "README.md"))


class IncludeRules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.clean = os.path.join(cls.folder.name, "clean")
        copy_sources(cls.clean)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_the_tree_passes(self):
        self.assertEqual(check_layers.check_includes(self.clean, check_layers.read_table(self.clean)), [])

    def test_each_broken_rule_is_found(self):
        for label, edits, expected in INCLUDE_CASES:
            with self.subTest(label):
                root = os.path.join(self.folder.name, "case")
                shutil.copytree(self.clean, root)
                try:
                    line = 0
                    for path, text in edits.items():
                        full = os.path.join(root, path)
                        os.makedirs(os.path.dirname(full), exist_ok=True)
                        with open(full, "a", encoding="utf-8") as f:
                            f.write(text)
                        with open(full, encoding="utf-8") as f:
                            line = len(f.readlines())
                    problems = check_layers.check_includes(root, check_layers.read_table(root))
                    wanted = expected.format(line=line)
                    self.assertTrue(any(wanted in p for p in problems), f"{wanted!r} not in {problems}")
                finally:
                    shutil.rmtree(root)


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
