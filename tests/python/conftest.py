"""Shared helpers of the Python package's tests: generated measurement files
and the command-line tool's JSON lines, the reference every result of the
package is compared with."""

import dataclasses
import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

TOOL = os.environ.get("CELLPOST_TOOL", "")
GENERATE = os.environ.get("CELLPOST_GENERATE", "")

# "[2024/05/17 03:41:07 PM]: " in front of every console line.
STAMP = re.compile(r"^\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [AP]M\]: ")


def pytest_configure(config):
    for name, value in (("CELLPOST_TOOL", TOOL), ("CELLPOST_GENERATE", GENERATE)):
        if not value or not os.access(value, os.X_OK):
            raise pytest.UsageError(f"{name} must name the built program (ctest sets it)")


def generate(path, *options):
    """Writes a seeded measurement file with the project's generator."""
    subprocess.run([GENERATE, *map(str, options), str(path)], check=True, capture_output=True)
    return Path(path)


def tool(command, *arguments, cwd=None):
    """Runs the tool with --json; returns its JSON objects and its console
    lines (standard error) with the timestamps taken off."""
    done = subprocess.run(
        [TOOL, command, "--json", *map(str, arguments)],
        cwd=cwd,
        capture_output=True,
        stdin=subprocess.DEVNULL,
        check=False,
    )
    assert done.returncode in (0, 1, 2), done.stderr
    objects = [json.loads(line) for line in done.stdout.decode().splitlines()]
    return objects, unstamped(done.stderr.decode(errors="surrogateescape").splitlines())


def unstamped(lines):
    """The lines without their timestamps (lines of a block written by one
    log call after its first have none)."""
    return [STAMP.sub("", line) for line in lines]


def assert_mirrors(result, expected):
    """Every key of the tool's JSON object has the same value in the result
    (null in the JSON being None in the result)."""
    mine = dataclasses.asdict(result)
    mine.update(mine.pop("extra"))
    for key, value in expected.items():
        assert key in mine, f"{key} missing from {mine}"
        assert mine[key] == value, f"{key}: {mine[key]!r} != {value!r} ({expected})"


@pytest.fixture(scope="session")
def sources(tmp_path_factory):
    """One of each kind of measurement file, made once: copy before use."""
    folder = tmp_path_factory.mktemp("sources")
    return {
        "clean": generate(folder / "clean.csv", "--seed", 3, "--lines", 3000, "--extra-segments", 2),
        "faulty": generate(folder / "faulty.csv", "--seed", 5, "--lines", 4000, "--faults"),
        "empty": _write(folder / "empty.csv", b""),
        "noext": generate(folder / "noext", "--seed", 3, "--lines", 500),
    }


def _write(path, data):
    path.write_bytes(data)
    return path


def place(source, folder, name=None):
    """Copies a source file into `folder` (made when missing)."""
    folder.mkdir(parents=True, exist_ok=True)
    target = folder / (name or source.name)
    shutil.copyfile(source, target)
    return target
