#!/usr/bin/env python3
"""Holds the tree to the layer table of README.md ("Map of the project").

    check_layers.py includes ROOT
        Resolves every #include of every source file (quoted, angle, "../", project-relative) to a file.
        A project file must belong to the including file's layer or to a layer it may use; an outside
        header to an outside library its row names. A source file no row covers fails, and so does an
        include cycle of any length between modules (a module is a header and its .cpp).

    check_layers.py symbols ROOT BUILD [NAME=LIBRARY...]
        Runs nm on every project archive and shared library in BUILD. No library may refer to a symbol
        that another project library defines unless its layer may use that library's layer, nor to a
        symbol of an outside library NAME (given by its file) that its rows do not name.

"May use" is transitive: a layer may use what the layers it names may use. Outside libraries are not:
each row names the ones its own files include.
"""
import os
import re
import subprocess
import sys

LAYER_MARK = "<!-- layer table -->"
OUTSIDE_MARK = "<!-- outside libraries -->"
SOURCE_SUFFIXES = (".h", ".hpp", ".hh", ".cpp", ".cc", ".cxx", ".c", ".ipp", ".inl")
# Never sources of the project: version control, build folders, installed npm packages.
SKIPPED_FOLDERS = {".git", "node_modules"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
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


# ---- includes

def sources(root):
    for folder, subfolders, files in os.walk(root):
        relative = os.path.relpath(folder, root)
        subfolders[:] = sorted(s for s in subfolders if s not in SKIPPED_FOLDERS and not
                               (relative == "." and (s.startswith("build") or s.startswith("."))))
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


_qt_modules = {}
_compiler_folders = []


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


def compiler_folders():
    if _compiler_folders:
        return _compiler_folders
    try:
        run = subprocess.run(["g++", "-xc++", "-E", "-v", "-"], input="", capture_output=True, text=True)
    except OSError:
        return ["/usr/include"]
    folders, inside = [], False
    for line in run.stderr.splitlines():
        if line.startswith("#include <...> search starts here"):
            inside = True
        elif line.startswith("End of search list"):
            break
        elif inside:
            folders.append(line.strip())
    _compiler_folders.extend(folders)
    return folders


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
                relative = os.path.relpath(path, self.root).replace(os.sep, "/")
                return relative, relative.startswith("../")
        return None, False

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


def check_includes(root, table):
    resolver = Resolver(root, table)
    problems, edges, system_uses = [], {}, {}
    for path in sources(root):
        layer = table.layer_of(path)
        if layer is None:
            problems.append(f"{path}: in no layer of the layer table (README.md); add its folder to a row")
            continue
        module = os.path.splitext(path)[0]
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            kind, target = m.groups()
            shown = f"<{target}>" if kind == "<" else f'"{target}"'
            where = f"{path}:{number}: "
            found, escapes = resolver.project_file(path, kind, target)
            if escapes:
                problems.append(where + f"{shown} lies outside the project")
                continue
            if found:
                other = table.layer_of(found)
                if other is not None and not table.may_include(layer, other):
                    problems.append(where + f"{layer.name} may not include {found} ({shown}, layer {other.name})")
                if os.path.splitext(found)[0] != module:
                    edges.setdefault(module, set()).add(os.path.splitext(found)[0])
                continue
            library = resolver.outside_library(target)
            if library is not None:
                if not table.may_use_outside(layer, library):
                    problems.append(where + f"{layer.name} may not use {library} ({shown})")
                continue
            system = resolver.system_file(target)
            if system is None:
                problems.append(where + f"{shown} is neither a project file nor a header the compiler finds")
            elif layer.outside is not None:
                system_uses.setdefault(system, []).append((where, shown, layer.name))
    known = system_headers()
    strangers = [system for system in system_uses if system not in known]
    for system, owner in package_owners(strangers).items():
        if owner is None or not SYSTEM_PACKAGE.match(owner):
            for where, shown, layer_name in system_uses[system]:
                problems.append(where + f"{shown} belongs to {owner or 'no package'}, which no row of the "
                                "outside libraries table names (add it there and to the rows that use it)")
    for component in strongly_connected(edges):
        problems.append("include cycle: " + " -> ".join(cycle_in(component, edges)))
    return problems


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
    if len(argv) < 2 or argv[0] not in ("includes", "symbols") or (argv[0] == "symbols" and len(argv) < 3):
        print(__doc__)
        return 2
    root = os.path.abspath(argv[1])
    table = read_table(root)
    if argv[0] == "includes":
        problems = check_includes(root, table)
    else:
        problems = check_symbols(root, table, os.path.abspath(argv[2]), argv[3:])
    for problem in problems:
        print(problem)
    print(f"layering ({argv[0]}): {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
