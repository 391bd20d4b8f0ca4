"""Where the package finds the library: a build folder, the prefix that `cmake
--install` put both into, and the system's loader for a pip-installed package."""
from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import vinet

from conftest import PACKAGE_DIR

BUILD = Path(os.environ["VINET_BUILD_DIR"]).resolve()

# A whole session in a fresh interpreter: it prints where the library came from.
SESSION = r"""
import numpy as np, vinet
server = vinet.Server(0, on_command=lambda c: 5)
client = vinet.connect("127.0.0.1", server.port, timeout=10)
image = np.arange(5 * 9 * 3, dtype=np.uint8).reshape(5, 9, 3)
client.send_image(image)
peer = server.accept(timeout=10)
assert np.array_equal(peer.next_event(timeout=10).data, image)
assert client.create_win("t", "c", timeout=10) == 5
client.close(timeout=10)
print(vinet.library_path())
print(vinet.__file__)
"""


def run_session(python, env, cwd):
    clean = {k: v for k, v in os.environ.items()
             if not k.startswith(("VINET_", "PYTHON", "PIP_", "LD_LIBRARY_PATH"))}
    clean.update(env)
    done = subprocess.run([python, "-c", SESSION], env=clean, cwd=cwd, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    library, package = done.stdout.split()
    return Path(library).resolve(), Path(package).resolve()


def test_found_in_the_build_folder():
    assert Path(vinet.library_path()).resolve().parent == BUILD


@pytest.mark.parametrize("variable, value, found", [
    ("VINET_LIBRARY", str(BUILD / "libvinet.so"), True),
    ("VINET_BUILD_DIR", str(BUILD), True),
    ("VINET_BUILD_DIR", "/nonexistent", False),
])
def test_the_environment_names_the_library(variable, value, found, tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VINET_")}
    env.update({variable: value, "PYTHONPATH": str(PACKAGE_DIR)})
    done = subprocess.run([sys.executable, "-c", "import vinet; print(vinet.library_path())"],
                          env=env, cwd=tmp_path, capture_output=True, text=True, timeout=60)
    if found:
        assert done.returncode == 0, done.stderr
        assert Path(done.stdout.strip()).resolve() == (BUILD / "libvinet.so").resolve()
    else:
        assert done.returncode != 0
        assert "ImportError" in done.stderr and "VINET_BUILD_DIR" in done.stderr


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    if not shutil.which("cmake"):
        pytest.skip("cmake is not installed")
    where = tmp_path_factory.mktemp("installed")
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(where)], check=True,
                   capture_output=True, timeout=60)
    return where


def test_found_beside_the_library_cmake_installed(prefix, tmp_path):
    (package,) = prefix.glob("lib/python3*/*-packages/vinet")
    library, imported = run_session(sys.executable, {"PYTHONPATH": str(package.parent)}, tmp_path)
    assert imported.parent == package.resolve()
    assert library.is_relative_to(prefix.resolve()) and library.name.startswith("libvinet.so")


def test_pip_installed_without_network_finds_the_installed_library(prefix, tmp_path):
    source = tmp_path / "source"  # pip builds in the tree: not in the repository's
    shutil.copytree(PACKAGE_DIR, source, ignore=shutil.ignore_patterns("tests", "__pycache__",
                                                                       "examples"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip",
                    str(venv)], check=True, timeout=60)
    python = str(venv / "bin" / "python")
    env = {k: v for k, v in os.environ.items() if not k.startswith("PIP_")}
    subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                    "--quiet", str(source)], check=True, env=env, capture_output=True, timeout=120)
    (libdir,) = {p.parent for p in prefix.glob("lib*/**/libvinet.so.0")}
    library, imported = run_session(python, {"LD_LIBRARY_PATH": str(libdir)}, tmp_path)
    assert imported.is_relative_to(venv.resolve())
    assert library.is_relative_to(prefix.resolve())
