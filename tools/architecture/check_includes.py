#!/usr/bin/env python3
"""Checks the include rules of ARCHITECTURE.md ("The dependency rule").

Reads every #include of src/, shell/ and phonewire/ (tests and fuzzers aside) and
fails, naming file, include and rule, when
  - a domain module includes shell/, src/commands, src/app or src/config;
  - src/platform or src/runtime includes anything of Pixmoor but each other;
  - a module includes one outside the few it is limited to (phonewire, shell);
  - a module includes a module above it in the layer table below;
  - a file includes a header of a module its target does not link (with
    --link-lines, the table CMake writes at configure time).
"""

import argparse
import re
import sys
from pathlib import Path

# The layers, lowest first: a module may include the modules listed before it.
# A new module gets its line here where its includes put it.
FOUNDATION = [
    "src/platform",
    "src/runtime",
    "src/state",
    "phonewire",
]
DOMAIN = [
    "src/progress",
    "src/metadata",
    "src/geo",
    "src/geopack",
    "src/iphone",
    "src/organizer",
    "src/icloud",
    "src/backup",
    "src/driver",
    "src/diagnostics",
]
AROUND_THE_DOMAIN = [
    "shell",
    "shell/gtk",
    "src/commands",
    "src/config",
    "src/app",
]
LAYERS = FOUNDATION + DOMAIN + AROUND_THE_DOMAIN

# Modules that may include only these, whatever lies below them, and why.
LIMITED_TO = {
    "src/platform": ({"src/runtime"}, "the foundation every module stands on"),
    "src/runtime": ({"src/platform"}, "the foundation every module stands on"),
    "src/state": ({"src/runtime"}, "shared handles only; domain state lives with its module"),
    "phonewire": (set(), "the device link library knows nothing of Pixmoor"),
    "shell": ({"src/platform", "src/runtime"}, "the shell routes by name and knows no command"),
    "shell/gtk": ({"shell", "src/platform", "src/runtime"}, "a window host knows no command"),
}

# Includes the rules above would refuse but that are meant, each with its reason,
# as (including module, included module): reason. None today.
EXCEPTIONS: dict[tuple[str, str], str] = {}

SCANNED = ["src", "shell", "phonewire/src", "phonewire/include"]
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def module_of_path(relative: str) -> str | None:
    """The module a folder, a file of the tree or an include path belongs to."""
    parts = relative.split("/")
    if parts[0] == "src" and len(parts) > 1:
        return f"src/{parts[1]}"
    if parts[0] == "shell":
        return "shell/gtk" if len(parts) > 1 and parts[1] == "gtk" else "shell"
    if parts[0] == "phonewire":
        return "phonewire"
    return None


def module_of_include(source: Path, file: Path, quoted: bool, path: str) -> str | None:
    """The module an include names, None for a header that is not Pixmoor's."""
    if quoted and (file.parent / path).is_file():
        return module_of_path(file.parent.joinpath(path).resolve().relative_to(source).as_posix())
    first = path.split("/")[0]
    if "/" in path and first in ("shell", "phonewire"):
        return module_of_path(path)
    if "/" in path and (source / "src" / first).is_dir():
        return f"src/{first}"
    if quoted:
        raise ValueError(f'cannot tell which module "{path}" belongs to')
    return None


def read_link_lines(table: Path) -> dict[str, set[str]]:
    """For each module folder, the module folders whose headers its targets may include."""
    folder_of, linked, passed = {}, {}, {}
    for line in table.read_text().splitlines():
        target, folder, direct, onward = (line.split("\t") + ["", "", ""])[:4]
        folder_of[target] = folder
        linked[target] = [t for t in direct.split(";") if t]
        passed[target] = [t for t in onward.split(";") if t]

    def reachable(target: str, seen: set[str]) -> None:
        for dependency in passed.get(target, []):
            if dependency not in seen:
                seen.add(dependency)
                reachable(dependency, seen)

    allowed: dict[str, set[str]] = {}
    for target, folder in folder_of.items():
        module = module_of_path(folder)
        if module not in LAYERS:
            continue
        seen = set(linked[target])
        for dependency in linked[target]:
            reachable(dependency, seen)
        modules = allowed.setdefault(module, {module})
        for dependency in seen:
            other = module_of_path(folder_of.get(dependency, ""))
            if other:
                modules.add(other)
    return allowed


def broken_rule(module: str, included: str) -> str | None:
    if module in DOMAIN and included in AROUND_THE_DOMAIN:
        return (f"a domain module ({module}) knows no shell, commands, app or config; "
                "hand work for the page out through a sink")
    if module in LIMITED_TO and included not in LIMITED_TO[module][0]:
        allowed, reason = LIMITED_TO[module]
        but = f" but {', '.join(sorted(allowed))}" if allowed else ""
        return f"{module} includes nothing of Pixmoor{but} ({reason})"
    if LAYERS.index(included) > LAYERS.index(module):
        return f"{module} may not include {included}, which lies above it in the layers"
    return None


def faults_of(source: Path, file: Path, allowed_by_links: dict[str, set[str]] | None):
    """One text for each include of the file that breaks a rule."""
    relative = file.relative_to(source).as_posix()
    module = module_of_path(relative)
    if module not in LAYERS:
        yield f"{relative}: module {module} has no line in the layer table"
        return
    for number, text in enumerate(file.read_text(errors="replace").splitlines(), 1):
        found = INCLUDE.match(text)
        if not found:
            continue
        quoted, path = found.group(1) == '"', found.group(2)
        spelled = f'"{path}"' if quoted else f"<{path}>"
        where = f"{relative}:{number}: #include {spelled}"
        try:
            included = module_of_include(source, file, quoted, path)
        except ValueError as error:
            yield f"{where}: {error}"
            continue
        if included is None or included == module or (module, included) in EXCEPTIONS:
            continue
        if included not in LAYERS:
            yield f"{where}: module {included} has no line in the layer table"
            continue
        rule = broken_rule(module, included)
        links = allowed_by_links.get(module, set()) if allowed_by_links is not None else None
        if rule is None and links is not None and included not in links:
            rule = (f"{module} does not link {included}; add it to the module's "
                    "target_link_libraries or drop the include")
        if rule:
            yield f"{where}: {rule}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", type=Path, required=True, help="the checkout")
    parser.add_argument("--link-lines", type=Path, help="the link table CMake writes")
    args = parser.parse_args()
    source = args.source.resolve()
    allowed_by_links = read_link_lines(args.link_lines) if args.link_lines else None

    # A folder that moved must not leave the rules checking nothing.
    faults = [f"{top}: no such folder to check" for top in SCANNED if not (source / top).is_dir()]
    files = [
        file
        for top in SCANNED
        for file in sorted((source / top).rglob("*"))
        if file.suffix in SOURCE_SUFFIXES and file.is_file()
    ]
    faults += [fault for file in files for fault in faults_of(source, file, allowed_by_links)]
    if faults:
        print(f"The dependency rule of ARCHITECTURE.md is broken {len(faults)} time(s):")
        print("\n".join(faults))
        return 1
    print(f"{len(files)} files follow the dependency rule of ARCHITECTURE.md")
    return 0


if __name__ == "__main__":
    sys.exit(main())
