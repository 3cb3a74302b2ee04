#!/usr/bin/env python3
"""Holds the tree to the layer table of README.md ("Map of the project").

    check_layers.py includes ROOT BUILD
        Runs the preprocessor of every unit of BUILD/compile_commands.json with that unit's own flags and
        reads each #include it acted on, macros expanded, with the file it opened. That file, if a
        project file, must belong to the including file's layer or to a layer it may use; an outside
        header must belong to an outside library the row names. Every file git tracks that is C or C++
        (by its ending or its content), and every project file the compiler opened, must lie in a row.
        A tracked source no unit opens has its #include lines read as text. An include cycle of any
        length between modules fails (a module is a header and its .cpp). BUILD must have been built:
        the units include what the build generates.

    check_layers.py symbols ROOT BUILD [NAME=LIBRARY...]
        Runs nm on every project archive and shared library in BUILD. No library may refer to a symbol
        that another project library defines unless its layer may use that library's layer, nor to a
        symbol of an outside library NAME (given by its file) that its rows do not name.

"May use" is transitive: a layer may use what the layers it names may use. Outside libraries are not:
each row names the ones its own files include.
"""
import concurrent.futures
import functools
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys

LAYER_MARK = "<!-- layer table -->"
OUTSIDE_MARK = "<!-- outside libraries -->"
# C and C++ by their ending. The compiler opens whatever name an #include gives, so a file it opened is
# a source too, and a tracked file with another ending is one when libmagic finds C or C++ in it.
SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".hxx", ".h++", ".H", ".c", ".cc", ".cpp", ".cxx", ".c++", ".C",
                   ".inc", ".inl", ".ipp", ".tpp", ".tcc", ".ixx", ".cppm")
SOURCE_TYPES = {"text/x-c", "text/x-c++", "text/x-objective-c"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
WRITTEN_INCLUDE = re.compile(r"^\s*#\s*include\s*(.*)")
# Debian packages whose headers are the language's and the system's own, which every layer may use.
SYSTEM_PACKAGE = re.compile(r"^(libc6-dev|linux-libc-dev|libstdc\+\+-\d+-dev|libgcc-\d+-dev)(:\w+)?$")
QT_INCLUDE_ROOTS = ("/usr/include/x86_64-linux-gnu/qt6", "/usr/include/qt6")


class Layer:
    def __init__(self, name, library, kind, hosts, paths, uses, outside):
        self.name = name
        self.library = library  # CMake target, None for headers only and test binaries
        self.kind = kind  # archive, shared, objects, executable or None
        self.hosts = hosts  # objects: the libraries they are compiled into
        self.paths = paths  # folders end with "/"
        self.uses = uses  # layer names, or None for any
        self.outside = outside  # outside library names, or None for any


class Table:
    def __init__(self, layers, outside):
        self.layers = {layer.name: layer for layer in layers}
        self.outside = outside  # name -> header prefixes
        self._closure = {}

    def layer_of(self, path):
        best, best_length = None, -1
        for layer in self.layers.values():
            for prefix in layer.paths:
                covers = path.startswith(prefix) if prefix.endswith("/") else path == prefix
                if covers and len(prefix) > best_length:
                    best, best_length = layer, len(prefix)
        return best

    def reachable(self, name):
        """The layers `name` may use, directly or through the layers it names."""
        if name not in self._closure:
            seen, todo = set(), [name]
            while todo:
                layer = self.layers[todo.pop()]
                for used in self.layers if layer.uses is None else layer.uses:
                    if used not in seen:
                        seen.add(used)
                        todo.append(used)
            seen.discard(name)
            self._closure[name] = seen
        return self._closure[name]

    def may_include(self, layer, other):
        return other.name == layer.name or other.name in self.reachable(layer.name)

    def may_use_outside(self, layer, library):
        return layer.outside is None or library in layer.outside


def table_rows(text, mark):
    lines = text.splitlines()
    try:
        start = next(i for i, line in enumerate(lines) if line.strip() == mark)
    except StopIteration:
        raise SystemExit(f"README.md has no {mark} before its table")
    rows = []
    for line in lines[start + 1:]:
        if not line.strip().startswith("|"):
            if rows:
                break
            continue
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if all(set(cell) <= set("-: ") for cell in cells):
            continue
        rows.append(cells)
    return rows[1:]  # without the heading


def ticked(cell):
    return re.findall(r"`([^`]+)`", cell)


def names(cell):
    cell = cell.strip()
    if cell.lower() == "any":
        return None
    return [part.strip() for part in cell.split(",") if part.strip() and part.strip() not in ("-", "—")]


def read_table(root):
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        text = f.read()
    outside = {row[0]: ticked(row[1]) for row in table_rows(text, OUTSIDE_MARK)}
    layers = []
    for row in table_rows(text, LAYER_MARK):
        if len(row) < 5:
            raise SystemExit(f"layer table: row {row} has fewer than five columns")
        name, library_cell, paths_cell, uses_cell, outside_cell = row[:5]
        targets = ticked(library_cell)
        words = re.sub(r"`[^`]*`", " ", library_cell).split()
        kind = next((word for word in ("archive", "shared", "objects", "executable") if word in words), None)
        library = targets[0] if targets else None
        hosts = targets[1:] if kind == "objects" else []
        layers.append(Layer(name, library, kind, hosts, ticked(paths_cell), names(uses_cell), names(outside_cell)))
    table = Table(layers, outside)
    problems = []
    for layer in layers:
        for used in layer.uses or []:
            if used not in table.layers:
                problems.append(f"layer table: {layer.name} may use {used}, which is no layer of the table")
        for library in layer.outside or []:
            if library not in outside:
                problems.append(f"layer table: {layer.name} names the outside library {library}, "
                                "which the outside libraries table does not list")
        for path in layer.paths:
            if not os.path.exists(os.path.join(root, path)):
                problems.append(f"layer table: {layer.name} names {path}, which does not exist")
    if problems:
        raise SystemExit("\n".join(problems))
    for layer in layers:
        if layer.uses is not None and layer.name in table.reachable(layer.name):
            raise SystemExit(f"layer table: {layer.name} may use itself through the layers it names")
    return table


# ---- the project's files

# Every unit enters the same few thousand headers.
real_path = functools.lru_cache(maxsize=None)(os.path.realpath)


def tracked_files(root):
    """The files git tracks below ROOT, and those it would track (new files not yet added and not
    ignored), as paths relative to it."""
    try:
        run = subprocess.run(["git", "-C", root, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                             capture_output=True)
    except OSError as error:
        raise SystemExit(f"git ls-files: {error}")
    if run.returncode != 0:
        raise SystemExit(f"{root}: git ls-files failed: {run.stderr.decode(errors='replace').strip()}")
    names = (name.decode("utf-8", "surrogateescape") for name in run.stdout.split(b"\0") if name)
    return sorted(name for name in names if os.path.isfile(os.path.join(root, name)))


def tracked_sources(root, tracked):
    """The tracked files that are C or C++: by their ending, else by what libmagic finds in them."""
    sources = [path for path in tracked if path.endswith(SOURCE_SUFFIXES)]
    others = [path for path in tracked if not path.endswith(SOURCE_SUFFIXES)]
    if others:
        try:
            run = subprocess.run(["file", "--brief", "--mime-type", "--", *others], cwd=root,
                                 capture_output=True, text=True)
        except OSError as error:
            raise SystemExit(f"file: {error}")
        kinds = run.stdout.splitlines()
        if run.returncode != 0 or len(kinds) != len(others):
            raise SystemExit(f"file --mime-type failed: {run.stderr.strip()}")
        sources += [path for path, kind in zip(others, kinds) if kind.strip() in SOURCE_TYPES]
    return sorted(sources)


# ---- what the compiler opens

class Unit:
    """One entry of compile_commands.json: a translation unit, its folder and its own flags."""

    def __init__(self, entry):
        self.directory = os.path.normpath(entry["directory"])
        self.arguments = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        self.file = os.path.normpath(os.path.join(self.directory, entry["file"]))
        self.key = (self.directory, self.file, tuple(self.arguments))
        folders = {"-iquote": [], "-I": [], "-isystem": [], "-idirafter": []}
        arguments = iter(self.arguments[1:])
        for argument in arguments:
            flag = next((flag for flag in folders if argument.startswith(flag)), None)
            if flag is not None:
                value = argument[len(flag):] or next(arguments, "")
                folders[flag].append(os.path.normpath(os.path.join(self.directory, value)))
        language = "c" if self.file.endswith(".c") else "c++"
        standard = compiler_folders(self.arguments[0], language)
        # The compiler's own search order: the including file's folder for quoted names only, then
        # -iquote (quoted only), -I, -isystem, its built-in folders, -idirafter.
        self.angle_folders = folders["-I"] + folders["-isystem"] + standard + folders["-idirafter"]
        self.quote_folders = folders["-iquote"] + self.angle_folders

    def preprocessor_arguments(self):
        """The unit's own command, writing nothing: `-E -dI` prints the preprocessed text to standard
        output with every #include directive the preprocessor acted on (macros expanded) and a line
        marker for every file it entered."""
        arguments, values = [], iter(self.arguments)
        for argument in values:
            if argument in ("-o", "-MF", "-MT", "-MQ"):
                next(values, None)
            elif argument not in ("-c", "-M", "-MM", "-MD", "-MMD", "-MP", "-MG"):
                arguments.append(argument)
        return arguments + ["-E", "-dI"]

    def find(self, including, kind, name):
        """The file a directive names, searched as the compiler does (for one it did not enter again)."""
        folders = [os.path.dirname(including)] + self.quote_folders if kind == '"' else self.angle_folders
        for folder in folders:
            path = os.path.normpath(os.path.join(folder, name))
            if os.path.isfile(path):
                return path
        return None


def compile_units(build):
    path = os.path.join(build, "compile_commands.json")
    try:
        with open(path, encoding="utf-8") as f:
            entries = json.load(f)
    except OSError as error:
        raise SystemExit(f"{path}: {error.strerror}; configure the build with CMAKE_EXPORT_COMPILE_COMMANDS=ON")
    except ValueError as error:
        raise SystemExit(f"{path}: not JSON ({error})")
    return [Unit(entry) for entry in entries]


_compiler_folders = {}


def compiler_folders(compiler="g++", language="c++"):
    """The folders the compiler searches for <...> by itself."""
    if (compiler, language) in _compiler_folders:
        return _compiler_folders[(compiler, language)]
    try:
        run = subprocess.run([compiler, f"-x{language}", "-E", "-v", "-"], input="", capture_output=True, text=True)
    except OSError:
        return ["/usr/include"]
    folders, inside = [], False
    for line in run.stderr.splitlines():
        if line.startswith("#include <...> search starts here"):
            inside = True
        elif line.startswith("End of search list"):
            break
        elif inside:
            folders.append(os.path.normpath(line.strip()))
    _compiler_folders[(compiler, language)] = folders
    return folders


LINE_MARKER = re.compile(rb'# (\d+) "((?:[^"\\]|\\.)*)"((?: \d+)*)')
DIRECTIVE = re.compile(rb'#(?:include|include_next|import) ([<"])(.*)[>"]')
MARKER_ESCAPE = re.compile(rb"\\([0-7]{3}|.)")


def hash_lines(output):
    """(start, end) of each line of `output` that begins with '#': the only ones read, found without
    going through the text line by line (a unit's output runs to megabytes)."""
    start = 0 if output.startswith(b"#") else output.find(b"\n#") + 1
    if start == 0 and not output.startswith(b"#"):
        return
    while True:
        end = output.find(b"\n", start)
        end = len(output) if end == -1 else end
        yield start, end
        start = output.find(b"\n#", end) + 1
        if start == 0:
            return


def marker_file(raw, directory):
    name = MARKER_ESCAPE.sub(lambda m: bytes([int(m.group(1), 8)]) if len(m.group(1)) == 3 else m.group(1), raw)
    name = name.decode("utf-8", "surrogateescape")
    return name if name.startswith("<") else os.path.normpath(os.path.join(directory, name))


def read_preprocessed(output, directory):
    """The files the preprocessor entered, and each directive it acted on as [including file, line,
    kind, name, file entered or None]. A file entered once is not entered again where #pragma once or
    its include guard stops it: such a directive has no file yet."""
    entered, directives, names = set(), [], {}
    stack, pending = [], None
    anchor, anchor_line = 0, 1  # the text after a line marker starts at the line it gives
    for start, end in hash_lines(output):
        text = output[start:end]
        marker = LINE_MARKER.fullmatch(text)
        if marker:
            number, raw, flags = marker.groups()
            anchor, anchor_line = end + 1, int(number)
            if raw.endswith(b"//"):  # the folder the compiler ran in (-g)
                continue
            if raw not in names:
                names[raw] = marker_file(raw, directory)
            path = names[raw]
            flags = flags.split()
            if b"1" in flags:  # entering a file
                entered.add(path)
                if pending is not None:
                    pending[4] = path
                    pending = None
                stack.append(path)
            elif b"2" in flags:  # back in the file that included the one just left
                if len(stack) > 1:
                    stack.pop()
            elif len(stack) <= 1:  # the unit itself, or the compiler's <built-in> and <command-line>
                stack[:] = [path]
                if not path.startswith("<"):
                    entered.add(path)
            continue
        directive = DIRECTIVE.fullmatch(text)
        if directive and stack and not stack[-1].startswith("<"):
            kind, name = directive.groups()
            line = anchor_line + output.count(b"\n", anchor, start)
            pending = [stack[-1], line, kind.decode(), name.decode("utf-8", "surrogateescape"), None]
            directives.append(pending)
    return {path for path in entered if not path.startswith("<")}, directives


class UnitResult:
    def __init__(self, opened, directives, failure, digests):
        self.opened = opened  # project files the compiler opened
        self.directives = directives  # (including project file, line, kind, name, file or None)
        self.failure = failure  # the compiler's complaint when it stopped, else None
        self.digests = digests  # project file -> digest of its content, when it was read


class Project:
    """Where the files of a check lie: the tree, the build folders (generated files), the digests."""

    def __init__(self, root, build, units):
        self.root = os.path.realpath(root)
        folders = {os.path.realpath(build)} | {os.path.realpath(unit.directory) for unit in units}
        # A unit compiled in the tree itself would make every project file a generated one.
        self.generated = sorted(folder for folder in folders if not self.below(self.root, folder))
        self._digests, self._lines = {}, {}

    @staticmethod
    def below(path, folder):
        return path == folder or path.startswith(folder + os.sep)

    def relative(self, path):
        """The project path of a file (relative to the root), None for generated and outside files."""
        real = real_path(path)
        if self.is_generated(real) or not self.below(real, self.root):
            return None
        return os.path.relpath(real, self.root).replace(os.sep, "/")

    def is_generated(self, path):
        real = real_path(path)
        return any(self.below(real, folder) for folder in self.generated)

    def written(self, relative, number):
        """How line NUMBER of a project file names what it includes, when not as a quoted or angled
        name: the macro the compiler expanded."""
        if relative not in self._lines:
            try:
                with open(os.path.join(self.root, relative), encoding="utf-8", errors="replace") as f:
                    self._lines[relative] = f.read().splitlines()
            except OSError:
                self._lines[relative] = []
        lines = self._lines[relative]
        m = WRITTEN_INCLUDE.match(lines[number - 1]) if 0 < number <= len(lines) else None
        return m.group(1).strip() if m and not m.group(1).startswith(("<", '"')) else None

    def digest(self, relative):
        if relative not in self._digests:
            try:
                with open(os.path.join(self.root, relative), "rb") as f:
                    self._digests[relative] = hashlib.sha1(f.read()).hexdigest()
            except OSError:
                self._digests[relative] = None
        return self._digests[relative]


def preprocess(unit, project):
    try:
        run = subprocess.run(unit.preprocessor_arguments(), cwd=unit.directory, capture_output=True)
    except OSError as error:
        return UnitResult(set(), [], f"{unit.arguments[0]}: {error.strerror}", {})
    entered, found = read_preprocessed(run.stdout, unit.directory)
    opened = {relative for relative in map(project.relative, entered) if relative is not None}
    directives = []
    for including, line, kind, name, path in found:
        relative = project.relative(including)
        if relative is None:
            continue
        if path is None:
            path = unit.find(including, kind, name)
        directives.append((relative, line, kind, name, path))
    failure = None
    if run.returncode != 0:
        complaint = [line for line in run.stderr.decode(errors="replace").splitlines() if "error" in line]
        failure = (complaint or [f"exit code {run.returncode}"])[0]
    return UnitResult(opened, directives, failure, {path: project.digest(path) for path in opened})


def unit_results(units, project, cache=None):
    """What the compiler opened for each unit, run in parallel. `cache` (unit key -> result) keeps a
    unit's result while every project file it opened reads the same."""
    results, todo = {}, []
    for unit in units:
        known = cache.get(unit.key) if cache is not None else None
        if known is not None and all(project.digest(path) == digest for path, digest in known.digests.items()):
            results[unit.key] = known
        else:
            todo.append(unit)
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        for unit, result in zip(todo, pool.map(lambda unit: preprocess(unit, project), todo)):
            results[unit.key] = result
            if cache is not None:
                cache[unit.key] = result
    return [results[unit.key] for unit in units]


# ---- includes

_qt_modules = {}


def qt_modules():
    """Qt header name -> the module folder it lives in ("QWidget" -> "QtWidgets")."""
    if _qt_modules:
        return _qt_modules
    modules = _qt_modules
    for base in QT_INCLUDE_ROOTS:
        if not os.path.isdir(base):
            continue
        for module in sorted(os.listdir(base)):
            folder = os.path.join(base, module)
            if os.path.isdir(folder):
                modules.setdefault(module, module)
                for name in os.listdir(folder):
                    modules.setdefault(name, module)
    return modules


class Resolver:
    def __init__(self, root, table):
        self.root = root
        self.table = table
        self.qt = qt_modules()
        self.folders = compiler_folders()
        self.system_files = {}  # header name -> resolved file, or None

    def project_file(self, including, kind, target):
        """The project file an include names, as the compiler finds it: a quoted name next to the
        including file first, then (either form) below the project root, which every target adds."""
        candidates = []
        if kind == '"':
            candidates.append(os.path.join(os.path.dirname(including), target))
        candidates.append(target)
        for candidate in candidates:
            path = os.path.normpath(os.path.join(self.root, candidate))
            if os.path.isfile(path):
                return path
        return None

    def outside_library(self, target):
        """The outside library an include belongs to, by the header prefixes of the table."""
        first = target.split("/")[0]
        if first in self.qt:
            name = target if "/" in target else f"{self.qt[first]}/{target}"
        else:
            name = target
        best, best_length = None, -1
        for library, prefixes in self.table.outside.items():
            for prefix in prefixes:
                if prefix.endswith(("/", "*")):
                    covers = name.startswith(prefix.rstrip("*"))
                else:
                    covers = name == prefix
                if covers and len(prefix) > best_length:
                    best, best_length = library, len(prefix)
        return best

    def system_file(self, target):
        if target not in self.system_files:
            found = None
            for folder in self.folders:
                path = os.path.join(folder, target)
                if os.path.isfile(path):
                    found = os.path.realpath(path)
                    break
            self.system_files[target] = found
        return self.system_files[target]

    def text_directives(self, path):
        """The #include lines of a file no unit opened, read as text and resolved as the project's
        targets would: it has no flags of its own, and no macro is known."""
        with open(os.path.join(self.root, path), encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if m:
                kind, target = m.groups()
                yield path, number, kind, target, self.project_file(path, kind, target) or self.system_file(target)


_system_headers = None


def system_headers():
    """The files of the Debian packages that hold the language's and the system's own headers."""
    global _system_headers
    if _system_headers is None:
        _system_headers = set()
        info = "/var/lib/dpkg/info"
        for name in os.listdir(info) if os.path.isdir(info) else []:
            if name.endswith(".list") and SYSTEM_PACKAGE.match(name[:-len(".list")]):
                with open(os.path.join(info, name), encoding="utf-8", errors="replace") as f:
                    _system_headers.update(os.path.realpath(line.strip()) for line in f if line.strip())
    return _system_headers


def package_owners(files):
    """Debian package of each file (None when dpkg does not know it)."""
    owners = dict.fromkeys(files)
    if not files:
        return owners
    try:
        run = subprocess.run(["dpkg", "-S", *sorted(files)], capture_output=True, text=True)
    except OSError:
        return owners
    for line in run.stdout.splitlines():
        package, _, path = line.partition(": ")
        for f in files:
            if path == f or os.path.realpath(path) == f:
                owners[f] = package.split(",")[0].strip()
    return owners


def strongly_connected(edges):
    """Tarjan's algorithm, without recursion; yields the components of more than one node."""
    index, low, on_stack, stack, counter = {}, {}, set(), [], [0]
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, ()))))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter[0]
                    counter[0] += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges.get(child, ())))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    yield sorted(component)


def cycle_in(component, edges):
    """One cycle through the component's first node, for the message."""
    members = set(component)
    start = component[0]
    paths = {start: [start]}
    todo = [start]
    while todo:
        node = todo.pop(0)
        for child in sorted(edges.get(node, ())):
            if child == start:
                return paths[node] + [start]
            if child in members and child not in paths:
                paths[child] = paths[node] + [child]
                todo.append(child)
    return component + [start]


def check_includes(root, table, build, cache=None):
    units = compile_units(build)
    project = Project(root, build, units)
    resolver = Resolver(project.root, table)
    results = unit_results(units, project, cache)
    tracked = tracked_sources(project.root, tracked_files(project.root))
    opened = set().union(*(result.opened for result in results))
    problems, edges, system_uses, layers = [], {}, {}, {}
    for path in sorted(set(tracked) | opened):
        layers[path] = table.layer_of(path)
        if layers[path] is None:
            problems.append(f"{path}: in no layer of the layer table (README.md); add its folder to a row")
    directives = set()
    for unit, result in zip(units, results):
        directives.update(result.directives)
        # A header it could not find is reported below, at its directive.
        if result.failure and not any(path is None for *_, path in result.directives):
            problems.append(f"{project.relative(unit.file) or unit.file}: the compiler stopped: {result.failure}")
    for path in sorted(set(tracked) - opened):
        if layers[path] is not None:
            directives.update(resolver.text_directives(path))
    for including, line, kind, name, path in sorted(directives, key=lambda d: (d[0], d[1], d[3], d[4] or "")):
        layer = layers[including]
        if layer is None:
            continue
        shown = f"<{name}>" if kind == "<" else f'"{name}"'
        macro = project.written(including, line)
        if macro:
            shown += f" through {macro}"
        where = f"{including}:{line}: "
        if path is not None and project.is_generated(path):
            continue
        found = project.relative(path) if path is not None else None
        if found is not None:
            other = layers.get(found) or table.layer_of(found)
            if other is not None and not table.may_include(layer, other):
                problems.append(where + f"{layer.name} may not include {found} ({shown}, layer {other.name})")
            module, other_module = os.path.splitext(including)[0], os.path.splitext(found)[0]
            if other_module != module:
                edges.setdefault(module, set()).add(other_module)
            continue
        if path is not None and kind == '"' and \
                real_path(os.path.join(project.root, os.path.dirname(including), name)) == real_path(path):
            problems.append(where + f"{shown} lies outside the project")
            continue
        library = resolver.outside_library(name)
        if library is not None:
            if not table.may_use_outside(layer, library):
                problems.append(where + f"{layer.name} may not use {library} ({shown})")
        elif path is None:
            problems.append(where + f"{shown} is neither a project file nor a header the compiler finds")
        elif layer.outside is not None:
            system_uses.setdefault(real_path(path), []).append((where, shown))
    known = system_headers()
    strangers = [system for system in system_uses if system not in known]
    for system, owner in package_owners(strangers).items():
        if owner is None or not SYSTEM_PACKAGE.match(owner):
            for where, shown in system_uses[system]:
                problems.append(where + f"{shown} belongs to {owner or 'no package'}, which no row of the "
                                "outside libraries table names (add it there and to the rows that use it)")
    for component in strongly_connected(edges):
        problems.append("include cycle: " + " -> ".join(cycle_in(component, edges)))
    return list(dict.fromkeys(problems))


# ---- symbols

def nm_symbols(path):
    """(defined strongly, defined at all, undefined) external symbols of an archive or shared object."""
    dynamic = ".so" in os.path.basename(path)
    command = ["nm", "-P", "-D" if dynamic else "-g", path]
    run = subprocess.run(command, capture_output=True, text=True)
    if run.returncode != 0:
        raise SystemExit(f"nm failed on {path}: {run.stderr.strip()}")
    strong, defined, undefined = set(), set(), set()
    for line in run.stdout.splitlines():
        fields = line.split()
        if len(fields) < 2 or line.endswith(":"):
            continue
        name, kind = fields[0].split("@")[0], fields[1]
        if kind in ("U", "w", "v"):
            if kind == "U":
                undefined.add(name)
            continue
        defined.add(name)
        if kind in "TDBRGSi":
            strong.add(name)
    return strong, defined, undefined - defined


def demangled(symbols):
    try:
        run = subprocess.run(["c++filt"], input="\n".join(symbols), capture_output=True, text=True)
        return run.stdout.split("\n")[:len(symbols)]
    except OSError:
        return list(symbols)


def built_libraries(build):
    """lib<name>.a and lib<name>.so of the project: everything below BUILD except the tests' own."""
    found = {}
    for folder, subfolders, files in os.walk(build):
        relative = os.path.relpath(folder, build)
        subfolders[:] = [s for s in subfolders if not (relative == "." and s in ("tests", "bench", "_deps"))
                         and s != "CMakeFiles" and not s.endswith("_autogen")]
        for name in files:
            m = re.fullmatch(r"lib(.+)\.(a|so)", name)
            if m:
                found.setdefault(m.group(1), os.path.join(folder, name))
    return found


def check_symbols(root, table, build, outside_files):
    problems = []
    files = built_libraries(build)
    libraries = {layer.library for layer in table.layers.values() if layer.kind in ("archive", "shared")}
    for name in sorted(set(files) - libraries):
        problems.append(f"{os.path.relpath(files[name], build)}: a library no row of the layer table names")
    for name in sorted(libraries - set(files)):
        problems.append(f"layer table: {name} was not built in {build}")
    contained = {}  # library -> the layers whose code it holds
    for layer in table.layers.values():
        if layer.kind in ("archive", "shared"):
            contained.setdefault(layer.library, set()).add(layer.name)
        for host in layer.hosts:
            contained.setdefault(host, set()).add(layer.name)
    symbols = {name: nm_symbols(files[name]) for name in sorted(set(files) & libraries)}
    owners = {}  # strongly defined symbol -> layers of the libraries that define it
    for name, (strong, _, _) in symbols.items():
        for symbol in strong:
            owners.setdefault(symbol, set()).update(contained[name])
    outside_strong = {}
    for entry in outside_files:
        library, _, path = entry.partition("=")
        if library not in table.outside:
            raise SystemExit(f"{library}: not in the outside libraries table")
        outside_strong.setdefault(library, set()).update(nm_symbols(path)[0])
    for name, (_, _, undefined) in symbols.items():
        own = contained[name]
        allowed = set(own)
        for layer_name in own:
            allowed |= table.reachable(layer_name)
        wrong = {}
        for symbol in undefined:
            layers = owners.get(symbol)
            if layers and not layers & allowed:
                wrong.setdefault(tuple(sorted(layers)), []).append(symbol)
        for layers, found in sorted(wrong.items()):
            problems.append(f"{name} ({', '.join(sorted(own))}) refers to {len(found)} symbol(s) of "
                            f"{', '.join(layers)}, which it may not use: " + "; ".join(demangled(sorted(found)[:5])))
        rows = [table.layers[layer_name] for layer_name in own]
        for library, strong in sorted(outside_strong.items()):
            if any(table.may_use_outside(row, library) for row in rows):
                continue
            found = sorted(undefined & strong)
            if found:
                problems.append(f"{name} ({', '.join(sorted(own))}) refers to {len(found)} symbol(s) of {library}, "
                                "which its rows do not name: " + "; ".join(demangled(found[:5])))
    return problems


def main(argv):
    if len(argv) < 3 or argv[0] not in ("includes", "symbols") or (argv[0] == "includes" and len(argv) != 3):
        print(__doc__)
        return 2
    root = os.path.abspath(argv[1])
    table = read_table(root)
    if argv[0] == "includes":
        problems = check_includes(root, table, os.path.abspath(argv[2]))
    else:
        problems = check_symbols(root, table, os.path.abspath(argv[2]), argv[3:])
    for problem in problems:
        print(problem)
    print(f"layering ({argv[0]}): {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
