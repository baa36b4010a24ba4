#!/usr/bin/env python3
"""Finds Linux-only calls in the code other systems compile.

Reads every C/C++ source of the tree the way a macOS compiler (and one for a
system with none of the extras) would see it: the PARLEY_HAVE_* switches take
the values src/base/platform.h gives them there, __linux__ is undefined, and
the branches those decide are dropped; a condition on anything else keeps all
its branches. Comments are dropped too. What is left must not name pipe2,
accept4, SOCK_CLOEXEC, strerrordesc_np, memfd_create, F_GETPIPE_SZ,
pthread_getcpuclockid, /proc or a few other Linux-only facilities. Files only
Linux builds (the farhand helper, the X11 layer of window-context) are not
read. The shell scripts must not use nproc or /bin/true, which macOS lacks.

    scripts/check_portable.py [--root DIR]   exit status 1 on a finding
    scripts/check_portable.py --self-test    checks the checker
"""
import argparse
import os
import re
import sys
import tempfile

FORBIDDEN = [
    r"\bpipe2\b", r"\baccept4\b", r"\bSOCK_CLOEXEC\b", r"\bSOCK_NONBLOCK\b", r"\bstrerrordesc_np\b",
    r"\bmemfd_create\b", r"\bF_GETPIPE_SZ\b", r"\bpthread_getcpuclockid\b", r"/proc\b",
    r"\bposix_spawn_file_actions_addclosefrom_np\b", r"\bclose_range\b", r"\bepoll_\w+", r"\beventfd\b",
    r"\bsignalfd\b", r"\binotify_\w+", r"\bprctl\b", r"<features\.h>",
]
FORBIDDEN_SH = [r"\bnproc\b", r"/bin/true\b"]

# Built on Linux only (see CMakeLists.txt and cmake/).
LINUX_ONLY = [
    r"^src/farhand/", r"^testing/farhand_[^/]*/", r"^fuzz/farhand_", r"^src/window_context/linux/",
    r"^testing/wctx_xclient/", r"^scripts/fault_resources\.py$", r"^scripts/faults\.sh$",
    r"^scripts/bench_farhand\.sh$",
]
SOURCE_DIRS = ["src", "testing", "fuzz", "examples"]
SOURCE_EXTS = (".cc", ".h", ".inc", ".mm", ".cpp", ".c")

# The systems the code is read for: macros the compiler predefines there, and
# the ones it does not.
VIEWS = {
    "macOS": ({"__APPLE__": "1", "__MACH__": "1"}, ["__linux__", "__gnu_linux__", "__GLIBC__"]),
    "POSIX": ({}, ["__APPLE__", "__MACH__", "__linux__", "__gnu_linux__", "__GLIBC__"]),
}


def strip_comments(text):
    """Blanks out comments, keeping string and character literals and lines."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
            continue
        m = re.match(r'R"([^(\s]{0,16})\(', text[i:i + 20]) if c == "R" and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")) else None
        if m:
            end = ")" + m.group(1) + '"'
            j = text.find(end, i + m.end())
            j = n if j < 0 else j + len(end)
            out.append(text[i:j])
            i = j
            continue
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
            continue
        out.append(c)
        i += 1
    return "".join(out)


class Macros:
    def __init__(self, defined, undefined):
        self.values = dict(defined)
        self.undefined = set(undefined)

    def define(self, name, value):
        self.values[name] = value.strip() or "1"
        self.undefined.discard(name)

    def undef(self, name):
        self.values.pop(name, None)
        self.undefined.add(name)

    def known(self, name):
        return name in self.values or name in self.undefined

    def evaluate(self, expr, depth=0):
        """True/False, or None when the condition names a macro of unknown value."""
        if depth > 20:
            return None

        def repl_defined(m):
            name = m.group(1) or m.group(2)
            if name in self.values:
                return "1"
            if name in self.undefined:
                return "0"
            raise KeyError(name)

        try:
            e = re.sub(r"\bdefined\s*\(\s*(\w+)\s*\)|\bdefined\s+(\w+)", repl_defined, expr)
        except KeyError:
            return None
        unknown = False

        def repl_name(m):
            nonlocal unknown
            name = m.group(0)
            if name in self.values:
                v = self.evaluate_value(self.values[name], depth + 1)
                if v is None:
                    unknown = True
                    return "0"
                return str(v)
            if name in self.undefined:
                return "0"
            unknown = True
            return "0"

        e = re.sub(r"\b(\d+)[uUlL]*\b", r"\1", e)
        e = re.sub(r"\b[A-Za-z_]\w*\b", repl_name, e)
        if unknown:
            return None
        e = e.replace("&&", " and ").replace("||", " or ")
        e = re.sub(r"!(?!=)", " not ", e)
        try:
            return bool(eval(e, {"__builtins__": {}}, {}))  # only digits and operators are left
        except Exception:
            return None

    def evaluate_value(self, text, depth):
        v = self.evaluate(text, depth)
        return None if v is None else int(v)


def active_lines(text, macros):
    """The lines (number, text) the preprocessor keeps, comments removed."""
    text = strip_comments(text.replace("\\\n", " \n"))
    stack = []  # [parent_active, branch_active, decided]
    active = True
    for number, line in enumerate(text.split("\n"), 1):
        m = re.match(r"\s*#\s*(\w+)\s*(.*)", line)
        if not m:
            if active:
                yield number, line
            continue
        d, rest = m.group(1), m.group(2).strip()
        if d in ("if", "ifdef", "ifndef"):
            if d == "if":
                v = macros.evaluate(rest) if active else False
            else:
                name = rest.split()[0] if rest else ""
                v = (name in macros.values) if macros.known(name) else None
                if d == "ifndef" and v is not None:
                    v = not v
            stack.append([active, active and v is not False, v is True])
            active = stack[-1][1]
        elif d == "elif" and stack:
            parent, _, decided = stack[-1]
            v = False if decided or not parent else macros.evaluate(rest)
            stack[-1] = [parent, parent and v is not False, decided or v is True]
            active = stack[-1][1]
        elif d == "else" and stack:
            parent, _, decided = stack[-1]
            stack[-1] = [parent, parent and not decided, True]
            active = stack[-1][1]
        elif d == "endif" and stack:
            active = stack.pop()[0]
        elif d == "define" and active:
            dm = re.match(r"(\w+)(\s+(.*))?$", rest)
            if dm and "(" not in rest.split()[0]:
                macros.define(dm.group(1), dm.group(3) or "1")
        elif d == "undef" and active:
            macros.undef(rest.split()[0] if rest else "")
        elif active:
            yield number, line  # #include, #error: checked too


def view_macros(root, view):
    defined, undefined = VIEWS[view]
    macros = Macros(defined, undefined + ["PARLEY_PORTABLE_POSIX"])
    with open(os.path.join(root, "src/base/platform.h"), encoding="utf-8") as f:
        for _ in active_lines(f.read(), macros):
            pass
    return macros


def linux_only(rel):
    return any(re.search(p, rel) for p in LINUX_ONLY)


def source_files(root):
    for top in SOURCE_DIRS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith(SOURCE_EXTS):
                    path = os.path.join(dirpath, name)
                    rel = os.path.relpath(path, root).replace(os.sep, "/")
                    if not linux_only(rel):
                        yield path, rel


def check(root):
    findings = []
    patterns = [re.compile(p) for p in FORBIDDEN]
    for view in VIEWS:
        base = view_macros(root, view)
        for path, rel in source_files(root):
            macros = Macros(base.values, base.undefined)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for number, line in active_lines(text, macros):
                for p in patterns:
                    if p.search(line):
                        findings.append(f"{rel}:{number}: {p.search(line).group(0)} ({view}): {line.strip()}")
    scripts = os.path.join(root, "scripts")
    sh_patterns = [re.compile(p) for p in FORBIDDEN_SH]
    for name in sorted(os.listdir(scripts)) if os.path.isdir(scripts) else []:
        rel = "scripts/" + name
        if not name.endswith(".sh") or linux_only(rel):
            continue
        with open(os.path.join(scripts, name), encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                code = line.split("#", 1)[0] if not line.lstrip().startswith("#!") else ""
                for p in sh_patterns:
                    if p.search(code):
                        findings.append(f"{rel}:{number}: {p.search(code).group(0)}: {line.strip()}")
    return sorted(set(findings))


SELF_TEST_PLATFORM = """
#if defined(__linux__) && !defined(PARLEY_PORTABLE_POSIX)
#define PARLEY_LINUX_NATIVE 1
#else
#define PARLEY_LINUX_NATIVE 0
#endif
#if defined(__APPLE__)
#define PARLEY_MACOS 1
#else
#define PARLEY_MACOS 0
#endif
#define PARLEY_HAVE_PIPE2 PARLEY_LINUX_NATIVE
#define PARLEY_HAVE_F_FULLFSYNC PARLEY_MACOS
"""

SELF_TEST_SOURCE = r'''
// pipe2 in a comment is fine; /* and so is /proc */
#if PARLEY_HAVE_PIPE2
int a = pipe2(fds, O_CLOEXEC);
#elif PARLEY_HAVE_F_FULLFSYNC
int b = fcntl(fd, F_FULLFSYNC);
#else
int c = pipe(fds);
#endif
#ifdef __linux__
int d = accept4(fd, 0, 0, SOCK_CLOEXEC);
#endif
#if !PARLEY_HAVE_PIPE2 && SOMETHING_UNKNOWN
int e = memfd_create("x", 0);
#endif
const char* f = "/proc/self/fd";
const char* g = R"(// not a comment: strerrordesc_np)";
#if 0
int h = pipe2(fds, 0);
#endif
'''


def self_test():
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "src/base"))
        os.makedirs(os.path.join(root, "src/farhand"))
        os.makedirs(os.path.join(root, "scripts"))
        with open(os.path.join(root, "src/base/platform.h"), "w") as f:
            f.write(SELF_TEST_PLATFORM)
        with open(os.path.join(root, "src/base/x.cc"), "w") as f:
            f.write(SELF_TEST_SOURCE)
        with open(os.path.join(root, "src/farhand/y.cc"), "w") as f:
            f.write("int x = pipe2(fds, 0);\n")
        with open(os.path.join(root, "scripts/a.sh"), "w") as f:
            f.write("#!/bin/sh\n# nproc in a comment\nmake -j$(nproc)\n")
        got = [line.split(": ")[0] + ": " + line.split(": ")[1].split(" ")[0] for line in check(root)]
        want = sorted({
            "scripts/a.sh:3: nproc",
            "src/base/x.cc:14: memfd_create",
            "src/base/x.cc:16: /proc",
            "src/base/x.cc:17: strerrordesc_np",
        })
        if sorted(set(got)) != want:
            print("check_portable self-test failed:\n  got  %s\n  want %s" % (sorted(set(got)), want))
            return 1
    print("check_portable self-test: ok")
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    ap.add_argument("--self-test", action="store_true")
    args = ap.parse_args()
    if args.self_test:
        return self_test()
    findings = check(os.path.abspath(args.root))
    for f in findings:
        print(f)
    if findings:
        print(f"check_portable: {len(findings)} Linux-only uses outside Linux-only files", file=sys.stderr)
        return 1
    print("check_portable: clean")
    return 0


if __name__ == "__main__":
    sys.exit(main())
