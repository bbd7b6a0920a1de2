#!/usr/bin/python3
"""A stand-in for the Python environment tool, for tests.

find --list [PATH...]  reports python3 from PATH and every virtual environment
                       (a directory holding pyvenv.cfg) at or one level below
                       each PATH.
resolve EXE            reports the one environment of EXE, or nothing when EXE
                       does not run.

Reports are what the real tool prints: "Environment (Kind)" headers, indented
"Key: value" lines, a blank line after each environment.
"""
import os
import shutil
import subprocess
import sys


def version_of(exe):
    try:
        out = subprocess.run([exe, "-c", "import platform; print(platform.python_version())"],
                             capture_output=True, text=True, timeout=30)
    except OSError:
        return None
    return out.stdout.strip() if out.returncode == 0 else None


def venv_root(exe):
    root = os.path.dirname(os.path.dirname(exe))
    return root if os.path.isfile(os.path.join(root, "pyvenv.cfg")) else None


def report(exe):
    version = version_of(exe)
    if version is None:
        return False
    root = venv_root(exe)
    print("Environment (%s)" % ("Venv" if root else "LinuxGlobal"))
    if root:
        print("   Name: %s" % os.path.basename(root))
    print("   Executable: %s" % exe)
    print("   Version: %s" % version)
    print("   Prefix: %s" % (root or sys.base_prefix))
    print()
    return True


def venvs_under(path):
    found = []
    for d in [path] + sorted(os.path.join(path, n) for n in os.listdir(path) if os.path.isdir(os.path.join(path, n))):
        exe = os.path.join(d, "bin", "python")
        if os.path.isfile(os.path.join(d, "pyvenv.cfg")) and os.path.exists(exe):
            found.append(exe)
    return found


def main(args):
    if args[:2] == ["find", "--list"]:
        exes = []
        on_path = shutil.which("python3")
        if on_path:
            exes.append(on_path)
        for p in args[2:]:
            if os.path.isdir(p):
                exes.extend(venvs_under(p))
        for exe in exes:
            report(exe)
        return 0
    if len(args) == 2 and args[0] == "resolve":
        report(args[1])
        return 0
    print("usage: pet find --list [PATH...] | pet resolve EXE", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
