#!/usr/bin/env python3
"""Says in words which include breaks the arrows between the project's parts.

The arrows are kept in one place: the include views that CMake makes for each target
(ab_include_view in the CMakeLists.txt files). A configured build folder lists, in its
compile_commands.json, the views each source file is compiled with; this script reads them
and checks every quoted #include of our sources (and of the headers beside them) against the
view of the part it is in, before anything is compiled. A file includes:
  - what its view holds, named from the repository root ("store/engine/book.h");
  - never a path with "..", nor a header found only beside itself: the compiler looks beside
    the including file first, which would step around the views.

    scripts/check_includes.py [BUILD_FOLDER]     (build/default by default)

Exit 0 when every include keeps to the arrows, 1 with one line for each that does not, 2
when the build folder has not been configured.
"""
import json
import os
import re
import shlex
import sys

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
# The folders of the product's sources; tests and benchmarks may look inside every layer.
CHECKED = ("4DPlugin", "kit", "host", "store", "tools")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def views_of(command, build):
    """The include views (folders of links) a compile command names, in order."""
    views_root = os.path.join(build, "include_views") + os.sep
    args = command["arguments"] if "arguments" in command else shlex.split(command["command"])
    views = []
    for i, arg in enumerate(args):
        path = None
        if arg in ("-I", "-isystem", "-iquote") and i + 1 < len(args):
            path = args[i + 1]
        elif arg.startswith("-I"):
            path = arg[2:]
        if path is None:
            continue
        path = os.path.realpath(path) if not path.startswith(views_root) else path
        if path.startswith(views_root):
            views.append(path)
        elif path == ROOT:
            return None  # sees the whole tree (a test, a benchmark): nothing to check
    return views


def view_contents(view):
    """What a view holds, as repository paths (folders and headers)."""
    held = []
    for folder, dirs, files in os.walk(view):
        for name in dirs + files:
            full = os.path.join(folder, name)
            if os.path.islink(full):
                held.append(os.path.relpath(full, view))
        dirs[:] = [d for d in dirs if not os.path.islink(os.path.join(folder, d))]
    return sorted(held)


def part_of(path):
    """The folder of a repository path: the part it belongs to."""
    return os.path.dirname(path) or "."


def describe(views):
    held = []
    for view in views:
        for path in view_contents(view):
            if path not in held:
                held.append(path)
    return ", ".join(held) if held else "nothing of the project"


def check_file(path, views, problems):
    source = os.path.relpath(path, ROOT)
    part = part_of(source)
    try:
        with open(path, encoding="utf-8", errors="replace") as text:
            lines = text.readlines()
    except OSError:
        return
    for number, line in enumerate(lines, 1):
        match = INCLUDE.match(line)
        if not match:
            continue
        name = match.group(1)
        where = f"{source}:{number}: #include \"{name}\""
        beside = os.path.normpath(os.path.join(os.path.dirname(path), name))
        if ".." in name.split("/"):
            rooted = os.path.relpath(beside, ROOT)
            if any(os.path.exists(os.path.join(view, rooted)) for view in views):
                rule = f"name the header from the repository root (\"{rooted}\")"
            else:
                rule = (f"and {part} may not include {part_of(rooted)} at all: its arrows reach "
                        f"only {describe(views)}")
            problems.append(f"{where}: a path with '..' steps around the include views; {rule}")
            continue
        if any(os.path.exists(os.path.join(view, name)) for view in views):
            continue
        if os.path.exists(os.path.join(ROOT, name)):
            problems.append(
                f"{where}: {part} may not include {part_of(name)}: its arrows reach only "
                f"{describe(views)} (the include views of its CMakeLists.txt; see \"Parts and "
                f"arrows\" in the README)")
        elif os.path.exists(beside):
            problems.append(
                f"{where}: a header found only beside the file steps around the include "
                f"views; name it from the repository root "
                f"(\"{os.path.relpath(beside, ROOT)}\")")
        # Anything else is no file of ours: the compiler has its say on it.


def main():
    build = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "default"))
    database = os.path.join(build, "compile_commands.json")
    if not os.path.exists(database):
        print(f"check_includes: {database} is missing: configure first (cmake --preset default)",
              file=sys.stderr)
        return 2
    with open(database) as text:
        commands = json.load(text)
    # Each source file with its views; a header takes the views of a source beside it.
    views_by_file = {}
    views_by_folder = {}
    for command in commands:
        path = os.path.realpath(os.path.join(command.get("directory", ""), command["file"]))
        relative = os.path.relpath(path, ROOT)
        if relative.split(os.sep)[0] not in CHECKED:
            continue
        views = views_of(command, build)
        if views is None:
            continue
        views_by_file[path] = views
        views_by_folder.setdefault(os.path.dirname(path), views)
    for top in CHECKED:
        for folder, _, files in os.walk(os.path.join(ROOT, top)):
            for name in files:
                path = os.path.join(folder, name)
                if name.endswith(".h") and path not in views_by_file and folder in views_by_folder:
                    views_by_file[path] = views_by_folder[folder]
    problems = []
    for path in sorted(views_by_file):
        check_file(path, views_by_file[path], problems)
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"check_includes: {len(problems)} include(s) break the arrows between the parts",
              file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
