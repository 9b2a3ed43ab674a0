"""Shared fixtures of the quorvel_gpu tests: generated model files, small
periodic structures, and the exported C interface of the same library through
ctypes as the reference path."""

from __future__ import annotations

import ctypes
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import pytest

import quorvel_gpu

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE_DIR / "tools" / "model_writer"))
import nep_model_writer  # noqa: E402


_OWN_BASETEMP = pytest.StashKey[str]()


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config) -> None:
    # tmp_path folders go to a private folder of this run that is removed at
    # its end (pytest's own base folder keeps the last runs).
    if config.option.basetemp is None:
        config.option.basetemp = tempfile.mkdtemp(prefix="quorvel_pytest_")
        config.stash[_OWN_BASETEMP] = config.option.basetemp


def pytest_unconfigure(config) -> None:
    basetemp = config.stash.get(_OWN_BASETEMP, None)
    if basetemp is not None:
        shutil.rmtree(basetemp, ignore_errors=True)


def write_model(directory: pathlib.Path, name: str, **options) -> str:
    path = directory / f"{name}.txt"
    nep_model_writer.write_model(str(path), nep_model_writer.ModelOptions(**options))
    return str(path)


@pytest.fixture(scope="session")
def model_dir(tmp_path_factory) -> pathlib.Path:
    return tmp_path_factory.mktemp("models")


@pytest.fixture(scope="session")
def ordinary_path(model_dir) -> str:
    return write_model(model_dir, "nep4", variant="nep4", types=["Si", "O"], seed=11)


@pytest.fixture(scope="session")
def zbl_path(model_dir) -> str:
    return write_model(model_dir, "nep4_zbl", variant="nep4_zbl", types=["Si", "O"], zbl=(1.0, 2.0), seed=12)


@pytest.fixture(scope="session")
def nep5_path(model_dir) -> str:
    return write_model(model_dir, "nep5", variant="nep5", types=["Si", "O"], seed=15)


@pytest.fixture(scope="session")
def charge_path(model_dir) -> str:
    return write_model(model_dir, "nep4_charge1", variant="nep4_charge1", types=["Si", "O"], seed=13)


@pytest.fixture(scope="session")
def spin_path(model_dir) -> str:
    return write_model(model_dir, "nep4_spin", variant="nep4_spin", types=["Fe"], seed=14)


@pytest.fixture
def model(ordinary_path):
    with quorvel_gpu.load_model("cuda", ordinary_path) as m:
        yield m


def random_structure(rng: np.random.Generator, atoms: int, box: np.ndarray, types: int = 2,
                     min_distance: float = 1.6):
    """Atoms placed at random in the cell (columns of `box` are the lattice
    vectors), no two closer than `min_distance` under the minimum image."""
    inverse = np.linalg.inv(box)
    positions = []
    while len(positions) < atoms:
        candidate = box @ rng.random(3)
        ok = True
        for p in positions:
            d = inverse @ (candidate - p)
            d -= np.round(d)
            if np.linalg.norm(box @ d) < min_distance:
                ok = False
                break
        if ok:
            positions.append(candidate)
    return (rng.integers(0, types, atoms).astype(np.int32), np.array(positions, dtype=np.float64))


def shared_box_batch(atom_counts, seed: int, shear: float = 0.0) -> dict:
    """A sound batch as keyword arguments of the batch methods: random
    structures of `atom_counts` atoms, all in one 7 A box."""
    rng = np.random.default_rng(seed)
    box = sheared_box(7.0, shear)
    types, positions = random_structure(rng, sum(atom_counts), box)
    return dict(types=types, boxes=np.tile(box.reshape(9), (len(atom_counts), 1)), positions=positions,
                atom_counts=np.array(atom_counts, dtype=np.int32))


class Batch:
    """A batch of structures in the layout of the Python methods."""

    def __init__(self, structures):
        self.types = np.concatenate([s[0] for s in structures]).astype(np.int32)
        self.positions = np.concatenate([s[1] for s in structures])
        self.boxes = np.array([np.asarray(s[2], dtype=np.float64).reshape(9) for s in structures])
        self.atom_counts = np.array([len(s[0]) for s in structures], dtype=np.int32)

    def args(self):
        return self.types, self.boxes, self.positions, self.atom_counts


def sheared_box(length: float, shear: float = 0.0) -> np.ndarray:
    return np.array([[length, shear, 0.3 * shear], [0.0, length * 1.05, shear], [0.0, 0.0, length * 0.95]])


@pytest.fixture(scope="session")
def batch() -> Batch:
    rng = np.random.default_rng(2026)
    structures = []
    for atoms, length, shear in ((12, 7.5, 0.0), (9, 7.0, 0.8), (16, 8.2, -0.5)):
        box = sheared_box(length, shear)
        types, positions = random_structure(rng, atoms, box)
        structures.append((types, positions, box))
    return Batch(structures)


# --------------------------------------------------------------------------
# The exported C interface of the same library (the module's own shared
# library is the one loaded here), used as the reference path.

class _StructureBatch(ctypes.Structure):
    _fields_ = [("structure_count", ctypes.c_int32), ("atom_count", ctypes.c_int32),
                ("atom_counts", ctypes.c_void_p), ("atom_offsets", ctypes.c_void_p),
                ("types", ctypes.c_void_p), ("positions", ctypes.c_void_p), ("spins", ctypes.c_void_p),
                ("boxes", ctypes.c_void_p), ("pbc", ctypes.c_void_p)]


class _FindForceResult(ctypes.Structure):
    _fields_ = [(name, ctypes.c_void_p) for name in (
        "structure_energies", "per_atom_potentials", "forces", "structure_virials", "per_atom_virials",
        "charges", "bec", "mforces", "spin_transfer")]


class _DescriptorResult(ctypes.Structure):
    _fields_ = [("descriptors", ctypes.c_void_p)]


def _ptr(array: np.ndarray):
    return array.ctypes.data_as(ctypes.c_void_p)


class CInterface:
    def __init__(self):
        self.lib = ctypes.CDLL(quorvel_gpu.__file__)
        self.lib.qvl_load_model.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
        self.lib.qvl_free_model.argtypes = [ctypes.c_void_p]
        self.lib.qvl_find_force_batch.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
        self.lib.qvl_find_descriptors.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
        self.lib.qvl_last_error_message.restype = ctypes.c_char_p

    def load(self, path: str) -> ctypes.c_void_p:
        assert self.lib.qvl_register_cuda_engine() == 1
        handle = ctypes.c_void_p()
        status = self.lib.qvl_load_model(b"cuda", path.encode(), ctypes.byref(handle))
        assert status == 0, self.lib.qvl_last_error_message()
        return handle

    def _batch(self, batch: Batch, keep: list) -> _StructureBatch:
        offsets = np.concatenate([[0], np.cumsum(batch.atom_counts)[:-1]]).astype(np.int32)
        pbc = np.ones(3 * len(batch.atom_counts), dtype=np.int32)
        arrays = [np.ascontiguousarray(a) for a in (batch.atom_counts, offsets, batch.types, batch.positions,
                                                    batch.boxes, pbc)]
        keep.extend(arrays)
        record = _StructureBatch(len(batch.atom_counts), len(batch.types), _ptr(arrays[0]), _ptr(arrays[1]),
                                 _ptr(arrays[2]), _ptr(arrays[3]), None, _ptr(arrays[4]), _ptr(arrays[5]))
        return record

    def find_force(self, path: str, batch: Batch) -> dict:
        handle = self.load(path)
        try:
            keep = []
            record = self._batch(batch, keep)
            n, s = len(batch.types), len(batch.atom_counts)
            out = {"structure_energies": np.zeros(s), "per_atom_potentials": np.zeros(n),
                   "forces": np.zeros((n, 3)), "structure_virials": np.zeros((s, 9)),
                   "per_atom_virials": np.zeros((n, 9))}
            result = _FindForceResult(*(_ptr(out[k]) for k in out))
            status = self.lib.qvl_find_force_batch(handle, ctypes.byref(record), ctypes.byref(result))
            assert status == 0, self.lib.qvl_last_error_message()
            return out
        finally:
            self.lib.qvl_free_model(handle)

    def descriptors(self, path: str, batch: Batch, dimension: int) -> np.ndarray:
        handle = self.load(path)
        try:
            keep = []
            record = self._batch(batch, keep)
            out = np.zeros((len(batch.types), dimension))
            result = _DescriptorResult(_ptr(out))
            status = self.lib.qvl_find_descriptors(handle, ctypes.byref(record), ctypes.byref(result))
            assert status == 0, self.lib.qvl_last_error_message()
            return out
        finally:
            self.lib.qvl_free_model(handle)


@pytest.fixture(scope="session")
def c_interface() -> CInterface:
    return CInterface()


def run_python(code: str, **env) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter (a process of its own: engine
    registration and the device count are per process)."""
    environment = dict(os.environ)
    environment.update(env)
    return subprocess.run([sys.executable, "-c", code], env=environment, capture_output=True, text=True,
                          timeout=120)
