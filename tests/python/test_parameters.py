"""The cell's parameters from Python: the same records as the tool's JSON
lines, as dicts or a DataFrame, and a failure as OSError."""

import json
import subprocess

import pytest

import cellpost
from conftest import TOOL, generate


@pytest.fixture(scope="module")
def pulse_file(tmp_path_factory):
    return generate(tmp_path_factory.mktemp("params") / "cell.csv", "--seed", 5, "--seconds", 20000,
                    "--dynamic", "--pulse-off", 90)


def test_records_are_the_tools_json_lines(pulse_file):
    done = subprocess.run([TOOL, "parameters", "--json", str(pulse_file)], capture_output=True, check=True)
    expected = [json.loads(line) for line in done.stdout.decode().splitlines()]
    records = cellpost.parameters(pulse_file)
    assert records == expected
    assert {r["kind"] for r in records} == {"R", "D"}
    fitted = [r for r in records if r["kind"] == "R" and r["flag"] is None]
    assert fitted and all(0.04 < r["r0_ohm"] < 0.05 for r in fitted)


def test_frame_holds_the_records(pulse_file):
    pandas = pytest.importorskip("pandas")
    frame = cellpost.parameters(pulse_file, frame=True)
    assert isinstance(frame, pandas.DataFrame)
    assert list(frame["first_line"]) == [r["first_line"] for r in cellpost.parameters(pulse_file)]


def test_an_unreadable_file_raises(tmp_path):
    with pytest.raises(OSError, match="cannot be read"):
        cellpost.parameters(tmp_path / "missing.csv")
    with pytest.raises(TypeError):
        cellpost.parameters(tmp_path / "missing.csv", frame=1)
