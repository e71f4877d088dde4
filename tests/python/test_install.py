"""The package as a Python user installs it, without a package index: pip
builds it from a copy of the source tree with the project's CMake (once),
installs it into one virtual environment and makes a wheel that installs
into another. Each imports from outside the tree and gives the tool's
result; mypy checks the README's examples against the installed package."""

import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import generate, place, tool

ROOT = Path(__file__).resolve().parents[2]


def environment(tmp):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "PIP_", "VIRTUAL_ENV"))}
    env.update(
        PIP_DISABLE_PIP_VERSION_CHECK="1",
        PIP_CACHE_DIR=str(tmp / "pip-cache"),
        PYTHONDONTWRITEBYTECODE="1",
        CMAKE_BUILD_PARALLEL_LEVEL="4",
    )
    return env


def venv(folder, env):
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(folder)], check=True, env=env)
    return folder / "bin" / "python"


def pip(python, *arguments, env, cwd):
    done = subprocess.run(
        [str(python), "-m", "pip", *arguments, "--no-index"], env=env, cwd=cwd, capture_output=True, text=True
    )
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """Two environments: one where pip installed the source tree, one where
    it installed the wheel it built. The copy of the tree keeps the build's
    files out of the real one."""
    tmp = tmp_path_factory.mktemp("install")
    env = environment(tmp)
    source = tmp / "source"
    shutil.copytree(
        ROOT,
        source,
        ignore=lambda folder, names: [n for n in names if n.endswith(".egg-info")]
        + (["build", ".git"] if Path(folder) == ROOT else []),
    )
    from_source = venv(tmp / "from-source", env)
    pip(from_source, "wheel", "--no-build-isolation", "--no-deps", "-w", str(tmp / "wheels"), str(source), env=env, cwd=tmp)
    # The wheel's build is still there: this install reuses it.
    pip(from_source, "install", "--no-build-isolation", str(source), env=env, cwd=tmp)
    wheels = list((tmp / "wheels").glob("cellpost-*.whl"))
    assert len(wheels) == 1, wheels
    from_wheel = venv(tmp / "from-wheel", env)
    pip(from_wheel, "install", str(wheels[0]), env=env, cwd=tmp)
    return {"source": from_source, "wheel": from_wheel, "env": env, "tmp": tmp}


AUDIT = """
import json, os, sys
import cellpost
r = cellpost.audit(sys.argv[1])
print(json.dumps({"package": os.path.dirname(cellpost.__file__), "version": cellpost.__version__,
                  "result": r.to_dict()}))
"""


@pytest.mark.parametrize("way", ["source", "wheel"])
def test_installed_package_imports_from_outside_the_tree_and_audits(installed, tmp_path, way):
    python = installed[way]
    path = generate(tmp_path / "faulty.csv", "--seed", 5, "--lines", 4000, "--faults")
    done = subprocess.run(
        [str(python), "-c", AUDIT, path.name], cwd=tmp_path, env=installed["env"], capture_output=True, text=True
    )
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    package = Path(out["package"])
    assert package.is_relative_to(python.parent.parent) and "site-packages" in package.parts
    assert {p.name for p in package.iterdir()} >= {"__init__.py", "dask.py", "py.typed", "_core.pyi"}
    expected, _ = tool("audit", path.name, cwd=place(path, tmp_path / "tool").parent)
    assert out["result"] == expected[0]


def readme_examples():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    return re.findall(r"^```python\n(.*?)^```", text, re.S | re.M)


def mypy_program():
    mypy = shutil.which("mypy")
    if mypy is None:
        pytest.skip("mypy is not installed (Debian: mypy)")
    return mypy


def test_mypy_strict_passes_on_the_package_and_its_stub(tmp_path):
    done = subprocess.run(
        [mypy_program(), "--config-file", str(ROOT / "pyproject.toml"), "--cache-dir", os.devnull, str(ROOT / "python" / "cellpost")],
        cwd=tmp_path,
        capture_output=True,
        text=True,
    )
    assert done.returncode == 0, done.stdout + done.stderr


def test_mypy_strict_passes_on_the_readme_examples_with_the_installed_package(installed, tmp_path):
    mypy = mypy_program()
    examples = readme_examples()
    assert examples
    files = []
    for number, code in enumerate(examples):
        files.append(tmp_path / f"readme_{number}.py")
        files[-1].write_text(code, encoding="utf-8")
    done = subprocess.run(
        [mypy, "--strict", "--cache-dir", os.devnull, "--python-executable", str(installed["wheel"]), *map(str, files)],
        cwd=tmp_path,
        env=installed["env"],
        capture_output=True,
        text=True,
    )
    assert done.returncode == 0, done.stdout + done.stderr
