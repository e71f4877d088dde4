"""cellpost.dask.run_many on a LocalCluster of worker processes, every
result compared with the tool's JSON line for the same file."""

import os
from concurrent.futures import ThreadPoolExecutor

import pytest

import cellpost
from cellpost.dask import run_many
from conftest import assert_mirrors, generate, place, tool

distributed = pytest.importorskip("distributed")

# Every call on the cluster must be done by then; the cluster is closed
# whatever happens.
CALL_TIMEOUT = 120


def bounded(function, *args, **kwargs):
    with ThreadPoolExecutor(1) as pool:
        return pool.submit(function, *args, **kwargs).result(timeout=CALL_TIMEOUT)


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(
        n_workers=3, processes=True, threads_per_worker=1, dashboard_address=":0", silence_logs=40
    )
    client = distributed.Client(cluster, timeout=60)
    try:
        yield client
    finally:
        client.close()
        cluster.close()


def experiment(folder, sources):
    """Files of every kind in two folders (one with the same names as the
    tool's folder), among them two names for one file."""
    names = []
    for seed in (1, 2, 3):
        names.append(generate(folder / f"cell{seed}.csv", "--seed", seed, "--lines", 2000, "--extra-segments", seed))
    names.append(generate(folder / "faults.csv", "--seed", 9, "--lines", 3000, "--faults"))
    names.append(place(sources["empty"], folder))
    names.append(folder / "missing.csv")
    names.append(folder / "sub" / ".." / "cell1.csv")
    return [str(p) for p in names]


@pytest.mark.parametrize("op,options", [("run", {}), ("audit", {"lite": True}), ("mend", {})])
def test_run_many_on_worker_processes_matches_the_tool(tmp_path, sources, client, op, options):
    (tmp_path / "tool" / "sub").mkdir(parents=True)
    (tmp_path / "dask" / "sub").mkdir(parents=True)
    for_tool = experiment(tmp_path / "tool", sources)
    for_dask = experiment(tmp_path / "dask", sources)

    arguments = ["--lite"] if options.get("lite") else []
    expected = []
    for f in for_tool:
        found, _ = tool(op, *arguments, f)
        expected.extend(found)
    results = bounded(run_many, for_dask, client=client, op=op, **options)

    assert len(results) == len(expected) == len(for_dask)
    for path, result, reference in zip(for_dask, results, expected):
        assert isinstance(result, cellpost.Result)
        assert result.file == path
        mirrored = {
            k: v.replace(str(tmp_path / "tool"), str(tmp_path / "dask")) if isinstance(v, str) else v
            for k, v in reference.items()
        }
        assert_mirrors(result, mirrored)
    statuses = [r.status for r in results]
    if op == "mend":
        assert statuses == ["ok"] * 4 + ["failed"] * 2 + ["ok"]
    else:
        assert statuses == ["ok"] * 3 + ["findings", "failed", "failed", "ok"]
    # The workers' outputs are the tool's outputs.
    if op == "run":
        for seed in (1, 2, 3):
            tool_dir = tmp_path / "tool" / "Data_exported" / f"cell{seed}_data_exported"
            dask_dir = tmp_path / "dask" / "Data_exported" / f"cell{seed}_data_exported"
            assert sorted(os.listdir(dask_dir)) == sorted(os.listdir(tool_dir))
            for name in os.listdir(tool_dir):
                assert (dask_dir / name).read_bytes() == (tool_dir / name).read_bytes()


def test_run_many_starts_and_closes_its_own_cluster(tmp_path, sources):
    files = [str(place(sources["clean"], tmp_path / d)) for d in ("a", "b")]
    results = bounded(run_many, files, op="split", position=3)
    assert [(r.status, r.sequence_position) for r in results] == [("ok", 3), ("ok", 3)]
    assert all(len(cellpost.segment_files(f)) == 27 for f in files)


@pytest.mark.parametrize(
    "call,error",
    [
        (lambda: run_many(["a.csv"], op="check"), ValueError),
        (lambda: run_many([3]), TypeError),
        (lambda: run_many(["a.csv"], log=print), TypeError),
    ],
)
def test_run_many_refuses_bad_arguments_before_any_work(call, error):
    with pytest.raises(error):
        call()


def test_run_many_of_nothing_starts_nothing():
    assert run_many([]) == []
