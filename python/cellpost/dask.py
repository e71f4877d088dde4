"""Many measurement files on a Dask cluster.

>>> from distributed import Client
>>> from cellpost.dask import run_many
>>> results = run_many(paths, client=Client("scheduler:8786"))
>>> [r.status for r in results]

Each file is one task that calls the cellpost function named by ``op`` on a
worker, so the files must be reachable under the same paths from every
worker (a shared file system). Files whose outputs would coincide (the same
stem in the same folder) run one after another in one task, so that no two
workers write the same report or segment files.
"""

from __future__ import annotations

import os
from typing import Any, Dict, Iterable, List, Optional, Sequence

import cellpost

_OPERATIONS = ("audit", "split", "mend", "run")


def _work(op: str, paths: Sequence[Any], options: Dict[str, Any]) -> List["cellpost.Result"]:
    function = getattr(cellpost, op)
    return [function(path, **options) for path in paths]


def _output_key(path: Any) -> Any:
    layout = cellpost._core.layout(cellpost._path(path))
    if layout["report"] is None:
        return ("path", os.fsencode(path))
    return (os.path.realpath(os.path.dirname(layout["report"])), layout["stem"])


def run_many(
    paths: Iterable[Any],
    client: Optional[Any] = None,
    op: str = "run",
    **options: Any,
) -> List["cellpost.Result"]:
    """Runs ``cellpost.<op>(path, **options)`` for every path on a Dask
    cluster and returns the results in the order of ``paths``.

    ``op`` is "audit", "split", "mend" or "run"; ``options`` are that
    function's keyword arguments (``lite=True``, ``position=4``, ...), except
    ``log``, since console lines stay on the workers. With no ``client`` a
    ``LocalCluster`` of worker processes is started for the call and closed
    after it (one worker per core, at most one per task); its workers
    import the calling script again, so a script keeps its work under
    ``if __name__ == "__main__":``.
    """
    if op not in _OPERATIONS:
        raise ValueError(f"op must be one of {', '.join(_OPERATIONS)}, not {op!r}")
    if "log" in options:
        raise TypeError("run_many() takes no log: console lines stay on the workers")
    paths = list(paths)
    for path in paths:
        cellpost._path(path)

    # One task per file; files sharing their outputs share a task.
    groups: Dict[Any, List[int]] = {}
    for index, path in enumerate(paths):
        groups.setdefault(_output_key(path), []).append(index)
    batches = list(groups.values())
    if not batches:
        return []

    if client is None:
        from distributed import Client, LocalCluster

        # One worker process per core, but no more than there are tasks.
        workers = max(1, min(len(batches), os.cpu_count() or 1))
        with LocalCluster(
            n_workers=workers, processes=True, threads_per_worker=1, dashboard_address=":0"
        ) as cluster:
            with Client(cluster) as local:
                return run_many(paths, client=local, op=op, **options)

    futures = [
        client.submit(_work, op, [paths[i] for i in batch], options, pure=False) for batch in batches
    ]
    results: List[Optional[cellpost.Result]] = [None] * len(paths)
    for batch, done in zip(batches, client.gather(futures)):
        for index, result in zip(batch, done):
            results[index] = result
    return results  # type: ignore[return-value]
