#!/usr/bin/env python3
"""Runs the same scenarios with the Linux build of cellpost and with the
Windows build under Wine, and compares everything they write.

Segment files, the mended file and every other output file must be
byte-identical. Check reports and log files are compared with their
timestamps masked; in log files and on the console a '\\' that the Windows
build joins a path with reads as '/'. Console text is compared after the
platform's line ends (CR LF on Windows) are read as text.

  compare_platforms.py --linux build/default/cli/cellpost \\
      --windows build/windows/cli/cellpost.exe --wineprefix build/windows/wine
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

EXAMPLES = Path(os.environ.get("CELLPOST_EXAMPLES") or Path(__file__).resolve().parents[2] / "examples")

# name, the files it starts with, the commands run one after the other
SCENARIOS = [
    ("audit-full", ["cell_faulty.csv"], [["audit", "--log", "audit.log", "cell_faulty.csv"]]),
    ("audit-lite", ["cell_example.csv"], [["audit", "--lite", "--log", "audit.log", "cell_example.csv"]]),
    ("split", ["cell_example.csv"], [["split", "--position", "4", "--log", "split.log", "cell_example.csv"]]),
    ("run-json-jobs", ["cell_example.csv", "cell_faulty.csv"],
     [["run", "--json", "-j", "2", "--log", "run.log", "cell_example.csv", "cell_faulty.csv"]]),
    ("mend-then-audit", ["cell_faulty.csv"],
     [["mend", "--log", "mend.log", "cell_faulty.csv"], ["audit", "--json", "--log", "audit.log", "cell_faulty.csv"]]),
    # The fits give the same numbers on both, within FIT_TOLERANCE.
    ("parameters", ["cell_pulse.csv"], [["parameters", "cell_pulse.csv"], ["parameters", "--json", "cell_pulse.csv"]]),
]

TIMESTAMP = re.compile(rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [AP]M")


def masked(data):
    return TIMESTAMP.sub(b"<time>", data)


def as_posix_text(data):
    return data.replace(b"\\", b"/")


def console(data, windows):
    if windows:
        data = data.replace(b"\r\n", b"\n")
        # A JSON line writes the separator escaped, a result line as it is.
        data = b"\n".join(line.replace(b"\\\\", b"/") if line.startswith(b"{") else as_posix_text(line)
                          for line in data.split(b"\n"))
    return masked(data)


# The fitted parameters agree within this relative tolerance: a fit whose
# slow pair the window does not determine may end on another point of its
# flat minimum where the platforms' exp differ in the last bit.
FIT_TOLERANCE = 1e-4
NUMBER = re.compile(rb"-?\d+(?:\.\d+)?(?:e[-+]?\d+)?")


def same_within(a, b, tolerance):
    """Whether two texts are the same but for numbers that agree within
    `tolerance`, relative."""
    if NUMBER.sub(b"#", a) != NUMBER.sub(b"#", b):
        return False
    for x, y in zip(NUMBER.findall(a), NUMBER.findall(b)):
        fx, fy = float(x), float(y)
        if abs(fx - fy) > tolerance * max(abs(fx), abs(fy)):
            return False
    return True


def log_blocks(data):
    """A log of several files run side by side: each file's lines form one
    block, in whichever order the files finished."""
    blocks = re.split(rb"(?=\[<time>\]: FILE: )", data)
    return sorted(blocks)


def run(tool, wine, directory, arguments):
    env = dict(os.environ)
    command = [str(tool)] + arguments
    if wine is not None:
        env["WINEPREFIX"] = str(wine["prefix"])
        env["WINEDEBUG"] = "-all"
        command = [wine["program"]] + command
    done = subprocess.run(command, cwd=directory, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    return done.returncode, done.stdout, done.stderr


def files_under(directory):
    return sorted(p.relative_to(directory).as_posix() for p in directory.rglob("*") if p.is_file())


def compare(name, linux_dir, windows_dir, consoles):
    problems = []
    linux_files = files_under(linux_dir)
    windows_files = files_under(windows_dir)
    if linux_files != windows_files:
        problems.append(f"different files: {sorted(set(linux_files) ^ set(windows_files))}")
    for relative in sorted(set(linux_files) & set(windows_files)):
        a = (linux_dir / relative).read_bytes()
        b = (windows_dir / relative).read_bytes()
        if relative.endswith(".log") and not relative.startswith("Log_files/"):
            a, b = masked(a), as_posix_text(masked(b))
            if any("-j" in arguments for arguments, _, _ in consoles):
                a, b = log_blocks(a), log_blocks(b)
        elif relative.startswith("Log_files/"):
            a, b = masked(a), masked(b)
        if a != b:
            problems.append(f"{relative} differs")
    for (arguments, linux, windows) in consoles:
        shown = " ".join(arguments)
        if linux[0] != windows[0]:
            problems.append(f"'{shown}': exit status {linux[0]} on Linux, {windows[0]} on Windows")
        fits = arguments[0] == "parameters"
        linux_out, windows_out = console(linux[1], False), console(windows[1], True)
        if not (same_within(linux_out, windows_out, FIT_TOLERANCE) if fits else linux_out == windows_out):
            problems.append(f"'{shown}': standard output differs:\n{linux[1]!r}\n{windows[1]!r}")
        linux_err, windows_err = console(linux[2], False), console(windows[2], True)
        if "-j" in arguments:
            linux_err, windows_err = sorted(linux_err.splitlines()), sorted(windows_err.splitlines())
        if linux_err != windows_err:
            problems.append(f"'{shown}': standard error differs")
    for problem in problems:
        print(f"{name}: {problem}", file=sys.stderr)
    return not problems, len(linux_files)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--linux", required=True, type=Path)
    parser.add_argument("--windows", required=True, type=Path)
    parser.add_argument("--wineprefix", required=True, type=Path)
    parser.add_argument("--wine", default=shutil.which("wine") or "wine")
    options = parser.parse_args()
    wine = {"prefix": options.wineprefix.resolve(), "program": options.wine}

    ok = True
    with tempfile.TemporaryDirectory(prefix="cellpost-platforms-") as scratch:
        for name, inputs, commands in SCENARIOS:
            dirs = {}
            for platform in ("linux", "windows"):
                dirs[platform] = Path(scratch) / name / platform
                dirs[platform].mkdir(parents=True)
                for file in inputs:
                    shutil.copyfile(EXAMPLES / file, dirs[platform] / file)
            consoles = []
            for arguments in commands:
                linux = run(options.linux.resolve(), None, dirs["linux"], arguments)
                windows = run(options.windows.resolve(), wine, dirs["windows"], arguments)
                consoles.append((arguments, linux, windows))
            same, count = compare(name, dirs["linux"], dirs["windows"], consoles)
            print(f"{name}: {count} files {'identical' if same else 'DIFFER'}")
            ok = ok and same
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
