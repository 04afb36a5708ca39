#!/usr/bin/env python3
"""Checks the include lines of the sources against the layering of platform/.

All headers live in platform/, so the include path alone lets any file
include any other; this test is what keeps the libraries apart. The
libraries and their files come from CMakeLists.txt (the same lists the
libraries are built from):

  base     may include base
  engine   may include base, engine
  screen   may include base, screen
  program  may include base, engine, screen, program
  box/     may include base, screen, box/
  reindex/ and setup/ (the programs) may include their own directory and
           only these: platform/program.h, platform/options.h,
           platform/check.h, box/box.h

No file of platform/ includes box/, reindex/, setup/, tools/ or tests/, and
the curses headers are included by terminal.cpp and terminal_type.cpp
alone. Every file of platform/ belongs to one library: a header to the
library of its .cpp, or to the one that lists it (header-only headers).

  layering.py ROOT --base FILE... --engine FILE... --screen FILE... --program FILE...
  layering.py --self-test
"""

import os
import re
import sys
import tempfile

LAYERS = ("base", "engine", "screen", "program")
MAY_INCLUDE = {
    "base": {"base"},
    "engine": {"base", "engine"},
    "screen": {"base", "screen"},
    "program": {"base", "engine", "screen", "program"},
    "box": {"base", "screen", "box"},
}
PROGRAM_DIRS = ("reindex", "setup")
PROGRAM_MAY_USE = {"platform/program.h", "platform/options.h", "platform/check.h", "box/box.h"}
PROJECT_DIRS = ("platform", "box", "reindex", "setup", "tools", "tests")
CURSES_HEADERS = {"curses.h", "ncurses.h", "ncursesw/curses.h", "ncursesw/ncurses.h", "term.h",
                  "ncursesw/term.h", "ncurses/curses.h", "ncurses/term.h"}
CURSES_USERS = {"platform/terminal.cpp", "platform/terminal_type.cpp"}
SOURCE_SUFFIXES = (".cpp", ".h")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def layer_of_platform_files(root, lists):
    """Maps every file of platform/ to its library; problems for the rest."""
    layer, problems = {}, []
    for name, files in lists.items():
        for f in files:
            f = os.path.relpath(os.path.join(root, f), root) if os.path.isabs(f) else f
            if f in layer:
                problems.append(f"{f}: listed in two libraries ({layer[f]} and {name})")
            layer[f] = name
    for f in sorted(os.listdir(os.path.join(root, "platform"))):
        path = "platform/" + f
        if not f.endswith(SOURCE_SUFFIXES) or path in layer:
            continue
        if f.endswith(".h"):
            source = path[:-2] + ".cpp"
            if source in layer:
                layer[path] = layer[source]
                continue
        problems.append(f"{path}: in no library of platform/ (add it to one in CMakeLists.txt)")
    return layer, problems


def group_of(path, layer):
    """The library or directory a project file belongs to."""
    if path in layer:
        return layer[path]
    top = path.split("/", 1)[0]
    return top if top in PROJECT_DIRS and top != "platform" else None


def project_include(root, including, kind, target):
    """The project path an include line names, or None for a system header."""
    if kind == '"':
        beside = os.path.normpath(os.path.join(os.path.dirname(including), target))
        if os.path.exists(os.path.join(root, beside)):
            return beside
    if target.split("/", 1)[0] in PROJECT_DIRS:
        return os.path.normpath(target)
    return None


def check(root, lists):
    layer, problems = layer_of_platform_files(root, lists)
    sources = []
    for top in ("platform", "box") + PROGRAM_DIRS:
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for f in files:
                if f.endswith(SOURCE_SUFFIXES):
                    sources.append(os.path.relpath(os.path.join(dirpath, f), root))
    for source in sorted(sources):
        group = group_of(source, layer)
        with open(os.path.join(root, source), encoding="utf-8", errors="replace") as f:
            lines = f.readlines()
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            kind, target = m.groups()
            where = f"{source}:{number}: includes {target}"
            if target in CURSES_HEADERS and source not in CURSES_USERS:
                problems.append(f"{where}: curses is used by {' and '.join(sorted(CURSES_USERS))} alone")
                continue
            included = project_include(root, source, kind, target)
            if included is None:
                continue
            to = group_of(included, layer)
            if to is None:
                continue  # a file of platform/ in no library: reported above
            if group in PROGRAM_DIRS:
                own = included.split("/", 1)[0] == group
                if not own and included not in PROGRAM_MAY_USE:
                    problems.append(f"{where}: a program uses only its own files and "
                                    f"{', '.join(sorted(PROGRAM_MAY_USE))}")
            elif to not in MAY_INCLUDE[group]:
                problems.append(f"{where}: {group} may include only {', '.join(sorted(MAY_INCLUDE[group]))}, "
                                f"not {to}")
    return problems


def parse_arguments(argv):
    root, lists, current = None, {name: [] for name in LAYERS}, None
    for arg in argv:
        if arg.startswith("--") and arg[2:] in LAYERS:
            current = arg[2:]
        elif current is None and root is None:
            root = arg
        elif current is not None:
            lists[current].append(arg)
        else:
            raise SystemExit(f"layering.py: unexpected argument {arg}")
    if root is None or not all(lists.values()):
        raise SystemExit(__doc__)
    return root, lists


# The self test: a small tree that keeps the rules, then the same tree with
# one wrong edge each, which must be reported (and nothing else).
FIXTURE = {
    "platform/failure.cpp": ['#include "platform/failure.h"'],
    "platform/failure.h": [],
    "platform/bytes.h": [],
    "platform/table.cpp": ['#include "platform/table.h"', '#include "platform/bytes.h"'],
    "platform/table.h": ['#include "platform/failure.h"'],
    "platform/screen.cpp": ['#include "platform/screen.h"'],
    "platform/screen.h": ['#include "platform/failure.h"'],
    "platform/terminal.cpp": ['#include <curses.h>', '#include "platform/screen.h"'],
    "platform/program.cpp": ['#include "platform/program.h"', '#include "platform/options.h"'],
    "platform/program.h": ['#include "platform/table.h"', '#include "platform/screen.h"'],
    "platform/options.cpp": ['#include "platform/options.h"'],
    "platform/options.h": [],
    "box/box.cpp": ['#include "box/box.h"', '#include "platform/failure.h"'],
    "box/box.h": ['#include "platform/screen.h"'],
    "reindex/zepindex.cpp": ['#include "reindex/zepindex.h"', '#include "box/box.h"'],
    "reindex/zepindex.h": ['#include "platform/program.h"'],
    "setup/main.cpp": ['#include "platform/options.h"', '#include <vector>'],
}
FIXTURE_LISTS = {
    "base": ["platform/failure.cpp", "platform/bytes.h"],
    "engine": ["platform/table.cpp"],
    "screen": ["platform/screen.cpp", "platform/terminal.cpp"],
    "program": ["platform/program.cpp", "platform/options.cpp"],
}
WRONG_EDGES = [  # file, line added, what the report must say
    ("platform/table.cpp", '#include "platform/screen.h"', "engine may include only base, engine, not screen"),
    ("platform/table.h", '#include <platform/screen.h>', "engine may include only base, engine, not screen"),
    ("platform/screen.h", '#include "platform/table.h"', "screen may include only base, screen, not engine"),
    ("platform/screen.cpp", '#include "table.h"', "screen may include only base, screen, not engine"),
    ("platform/failure.cpp", '#include "platform/table.h"', "base may include only base, not engine"),
    ("platform/failure.h", '#include "platform/screen.h"', "base may include only base, not screen"),
    ("platform/bytes.h", '#include "platform/program.h"', "base may include only base, not program"),
    ("platform/table.cpp", '#include "platform/program.h"', "engine may include only base, engine, not program"),
    ("platform/program.cpp", '#include "box/box.h"', "program may include only base, engine, program, screen, not box"),
    ("platform/screen.cpp", '#include "reindex/zepindex.h"', "not reindex"),
    ("platform/table.cpp", '#include "setup/x.h"', "not setup"),
    ("box/box.cpp", '#include "platform/table.h"', "box may include only base, box, screen, not engine"),
    ("reindex/zepindex.cpp", '#include "platform/table.h"', "a program uses only its own files"),
    ("reindex/zepindex.h", '#include "setup/x.h"', "a program uses only its own files"),
    ("setup/main.cpp", '#include "platform/failure.h"', "a program uses only its own files"),
    ("platform/screen.cpp", '#include <curses.h>', "curses is used by"),
    ("platform/table.cpp", '#include "platform/stray.h"', "platform/stray.h: in no library"),
    ("platform/table.cpp", '#include "tests/support/x.h"', "not tests"),
]


def write_fixture(root, extra=None):
    files = {path: list(lines) for path, lines in FIXTURE.items()}
    files.setdefault("setup/x.h", [])
    if extra:
        path, line, _ = extra
        files[path].append(line)
        if "stray.h" in line:
            files["platform/stray.h"] = []
    for path, lines in files.items():
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "w") as f:
            f.write("\n".join(lines) + "\n")


def self_test():
    failures = []
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as tmp:
        clean = os.path.join(tmp, "clean")
        write_fixture(clean)
        problems = check(clean, FIXTURE_LISTS)
        if problems:
            failures.append(f"the clean tree gives {problems}")
        for i, case in enumerate(WRONG_EDGES):
            root = os.path.join(tmp, str(i))
            write_fixture(root, case)
            problems = check(root, FIXTURE_LISTS)
            if len(problems) != 1 or case[2] not in problems[0]:
                failures.append(f"{case[0]} + {case[1]}: expected one report with '{case[2]}', got {problems}")
    for f in failures:
        print("layering self test:", f)
    print(f"layering self test: {len(WRONG_EDGES)} wrong edges, {len(failures)} missed")
    return 1 if failures else 0


def main(argv):
    if argv == ["--self-test"]:
        return self_test()
    root, lists = parse_arguments(argv)
    problems = check(root, lists)
    for p in problems:
        print(p)
    if problems:
        print(f"layering: {len(problems)} include lines go the wrong way")
        return 1
    print("layering: every include line keeps to the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
