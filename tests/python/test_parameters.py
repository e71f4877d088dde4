"""The cell's parameters from Python: the same records as the tool's JSON
lines, as dicts or a DataFrame, and a failure as a failed result."""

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
    assert records.result.status == "ok"
    assert list(records) == expected
    assert {r["kind"] for r in records} == {"R", "D"}
    fitted = [r for r in records if r["kind"] == "R" and r["flag"] is None]
    assert fitted and all(0.04 < r["r0_ohm"] < 0.05 for r in fitted)


def test_frame_holds_the_records(pulse_file):
    pytest.importorskip("pandas")
    records = cellpost.parameters(pulse_file)
    frame = records.to_pandas()
    assert list(frame.columns) == list(records[0])
    assert list(frame["first_line"]) == [r["first_line"] for r in records]


def test_an_unreadable_file_is_a_failed_result(tmp_path):
    records = cellpost.parameters(tmp_path / "missing.csv")
    assert list(records) == []
    assert records.result.status == "failed"
    assert "cannot be read" in records.result.error
