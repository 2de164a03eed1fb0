#!/usr/bin/python3
"""Keeps the package list of scripts/setup honest.

Every file that configuring the project reads, every header and library that
the build compiled and linked against, and every command that the tests and
scripts start must come from a package that the list pulls in through Depends
alone (what `apt-get install --no-install-recommends` installs on a fresh
machine), or from the base system that every Debian machine has.

    tests/setup_closure_test.py SOURCE_DIR [BUILD_DIR]

Prints each missing package with what needs it, and exits 1.
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile

# Commands that the tests, the demo, the benchmarks and scripts/package start.
COMMANDS = [
    "cmake", "ctest", "cpack", "ninja", "g++", "pkg-config", "/usr/lib/qt6/libexec/rcc",
    "Xvfb", "xvfb-run", "xauth", "/usr/bin/python3", "desktop-file-validate", "lintian",
    "dpkg-deb", "objdump", "ldd", "man", "file", "clang++", "localedef", "locale-gen",
    "openssl", "sha256sum", "awk", "timeout", "strace", "xdotool", "weston", "sqlite3", "setpriv",
    "/usr/lib/postgresql/15/bin/initdb", "/usr/lib/postgresql/15/bin/pg_ctl",
    "/usr/lib/postgresql/15/bin/createdb", "/usr/lib/postgresql/15/bin/psql",
]
# Python modules that the test fixtures import with /usr/bin/python3.
PYTHON_MODULES = ["pyftpdlib"]
# Files that a build or a test reads outside configuring: the fuzzer runtime,
# what generating the decimal-comma locale reads, and Qt's Wayland platform
# that the windows' test runs the program on under weston.
EXTRA_FILES = [
    "/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a",
    "/usr/lib/x86_64-linux-gnu/qt6/plugins/platforms/libqwayland-generic.so",
    "/usr/share/i18n/locales/de_DE",
    "/usr/share/i18n/charmaps/UTF-8.gz",
    # Qt SQL's drivers, loaded by the site register when it opens.
    "/usr/lib/x86_64-linux-gnu/qt6/plugins/sqldrivers/libqsqlite.so",
    "/usr/lib/x86_64-linux-gnu/qt6/plugins/sqldrivers/libqsqlpsql.so",
]
DEPENDS_OPTIONS = ["--recurse", "--no-recommends", "--no-suggests", "--no-conflicts",
                   "--no-breaks", "--no-replaces", "--no-enhances"]


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


def listed_packages(src):
    out = run([os.path.join(src, "scripts/setup"), "--list"], check=True).stdout.split()
    if not out:
        sys.exit("scripts/setup --list printed no packages")
    return out


def closure(packages):
    """The packages that installing the list brings, through Depends only.
    Alternatives and the providers of virtual packages count: apt picks one."""
    r = run(["apt-cache", "depends"] + DEPENDS_OPTIONS + packages)
    if r.returncode != 0:
        sys.exit("apt-cache could not resolve the set-up list (run 'apt-get update' once):\n"
                 + r.stderr)
    names = set()
    for line in r.stdout.splitlines():
        item = line.strip().lstrip("|")
        for prefix in ("PreDepends:", "Depends:"):
            if item.startswith(prefix):
                item = item[len(prefix):].strip()
        names.add(item.strip("<>").split(":")[0])
    # The base system: essential and required packages are on every Debian
    # machine, also one set up with debootstrap's minimal variant.
    r = run(["dpkg-query", "-W", "-f=${Package} ${Essential} ${Priority}\n"], check=True)
    for line in r.stdout.splitlines():
        name, essential, priority = (line.split() + ["", ""])[:3]
        if essential == "yes" or priority == "required":
            names.add(name)
    return names


def configure_reads(src, work):
    """The CMake files that configuring runs, from CMake's trace. A file read
    by include(... OPTIONAL) is left out: a fresh machine goes on without it."""
    build = os.path.join(work, "build")
    trace = os.path.join(work, "trace.json")
    r = run(["cmake", "-S", src, "-B", build, "-G", "Ninja", "--trace-expand",
             "--trace-format=json-v1", "--trace-redirect=" + trace])
    if r.returncode != 0:
        sys.exit("configuring failed:\n" + "\n".join((r.stdout + r.stderr).splitlines()[-20:]))
    # Everything run inside an optional include, down to the files it
    # includes in turn, is optional as well.
    files = set()
    optional_frame = None
    with open(trace, encoding="utf-8", errors="replace") as f:
        for line in f:
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            frame = entry.get("frame", 0)
            if optional_frame is not None and frame <= optional_frame:
                optional_frame = None
            if optional_frame is None and "file" in entry:
                files.add(entry["file"])
            args = entry.get("args", [])
            if (optional_frame is None and entry.get("cmd", "").lower() == "include"
                    and "OPTIONAL" in args):
                optional_frame = frame
    return {f for f in files if f.startswith("/usr/")}


def build_reads(build):
    """Headers that the build compiled against (ninja's dependency log) and
    the libraries on its link lines."""
    if not build or not os.path.isfile(os.path.join(build, "build.ninja")):
        return set()
    reads = set()
    deps = run(["ninja", "-C", build, "-t", "deps"]).stdout
    for line in deps.splitlines():
        path = line.strip()
        if path.startswith("/usr/"):
            reads.add(path)
    commands = run(["ninja", "-C", build, "-t", "commands"]).stdout
    for word in commands.split():
        if word.startswith("/usr/") and (".so" in word or word.endswith(".a")):
            reads.add(word)
    return reads


def owners(paths):
    """Maps each path to the packages that ship it, from dpkg's file lists.
    With a merged /usr, a package may have shipped /bin/x for /usr/bin/x."""
    def aliases(p):
        names = {p, os.path.realpath(p)}
        for q in list(names):
            for top in ("/usr/bin/", "/usr/sbin/", "/usr/lib/", "/usr/lib64/"):
                if q.startswith(top):
                    names.add(q[len("/usr"):])
        return names
    wanted = {}
    for p in paths:
        for a in aliases(p):
            wanted.setdefault(a, set()).add(p)
    found = {p: set() for p in paths}
    for lst in glob.glob("/var/lib/dpkg/info/*.list"):
        package = os.path.basename(lst)[:-len(".list")].split(":")[0]
        with open(lst, encoding="utf-8", errors="replace") as f:
            for line in f:
                for p in wanted.get(line.rstrip("\n"), ()):
                    found[p].add(package)
    return found


def main():
    src = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                          os.path.join(os.path.dirname(__file__), ".."))
    build = sys.argv[2] if len(sys.argv) > 2 else None
    problems = []
    needs = {}  # path -> why

    work = tempfile.mkdtemp(prefix="kv520-closure.")
    try:
        for f in configure_reads(src, work):
            if os.path.isfile(f):
                needs[f] = "read while configuring"
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for f in build_reads(build):
        if os.path.isfile(f):
            needs.setdefault(f, "read by the build")
    for c in COMMANDS:
        p = shutil.which(c, path="/usr/bin:/usr/sbin:/bin:/sbin") if not c.startswith("/") else c
        if not p or not os.path.exists(p):
            problems.append(f"command not found: {c} (add the package that provides it to "
                            "scripts/setup)")
        else:
            needs[p] = f"the command {c}"
    for m in PYTHON_MODULES:
        r = run(["/usr/bin/python3", "-c", f"import {m}, sys; sys.stdout.write({m}.__file__)"])
        if r.returncode != 0 or not r.stdout:
            problems.append(f"Python module {m} not found for /usr/bin/python3 (add its "
                            "python3-* package to scripts/setup)")
        else:
            needs[r.stdout] = f"the Python module {m}"
    for f in EXTRA_FILES:
        if os.path.exists(f):
            needs[f] = "read by the build or the tests"
        else:
            problems.append(f"file not found: {f} (add the package that provides it to "
                            "scripts/setup)")

    have = closure(listed_packages(src))
    unlisted = {}  # package -> [what needs it]
    for path, pkgs in sorted(owners(needs).items()):
        if not pkgs:
            problems.append(f"not from any Debian package: {path} ({needs[path]}); a fresh "
                            "machine will not have it")
        elif not pkgs & have:
            unlisted.setdefault(sorted(pkgs)[0], []).append(f"{path} ({needs[path]})")

    if unlisted:
        print("scripts/setup misses packages that a fresh machine needs; add to its list:",
              file=sys.stderr)
        for package, why in sorted(unlisted.items()):
            more = f" and {len(why) - 2} more" if len(why) > 2 else ""
            print(f"  {package}, for {'; '.join(why[:2])}{more}", file=sys.stderr)
    for p in problems:
        print(p, file=sys.stderr)
    if unlisted or problems:
        return 1
    print(f"setup list covers all {len(needs)} files and commands checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
