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


# The summary and the per-segment table: the same rows as the tool's
# --summary and --per-segment, drawn from the same steps as the step table.
@pytest.mark.parametrize("table, option", [("summary", "--summary"), ("segments", "--per-segment")])
def test_other_tables_are_the_tools(pulse_file, table, option):
    done = subprocess.run([TOOL, "parameters", "--json", option, str(pulse_file)], capture_output=True, check=True)
    expected = [json.loads(line) for line in done.stdout.decode().splitlines()]
    records = cellpost.parameters(pulse_file, table=table)
    assert records.result.status == "ok"
    assert expected and list(records) == expected
    steps = list(cellpost.parameters(pulse_file))
    if table == "summary":
        assert [(r["first_line"], r["ro_ohm"]) for r in records] == [(s["first_line"], s["ro_ohm"]) for s in steps]
        assert all(r["ocv_v"] == s["uo_v"] if s["kind"] == "D" else r["ocv_v"] is None
                   for r, s in zip(records, steps))
    else:
        assert sum(r["steps"] for r in records) == len(steps)
        assert sum(r["flagged"] for r in records) == sum(s["flag"] is not None for s in steps)


def test_an_unknown_table_is_refused(pulse_file):
    with pytest.raises(ValueError, match="no such parameters table"):
        cellpost.parameters(pulse_file, table="pulses")
