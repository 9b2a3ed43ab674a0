"""One exception rule: the same hostile input given to a Python method and,
through ctypes, to the C entry that the method calls must come back as the C
status says (ValueError for 1, RuntimeError for any other, the text beginning
with the status text and ": "), whether the module refuses the input itself
or the entry does. Where the module refuses with the C interface's own text,
the texts are equal too."""

import ctypes

import numpy as np
import pytest

import quorvel_gpu
from conftest import _FindForceResult, _StructureBatch, shared_box_batch, sheared_box, write_model

HINT = ("for a molecule or cluster, use a box whose vacuum exceeds the model's cutoff, with pbc on "
        "(ASE: atoms.center(vacuum=cutoff); atoms.pbc = True)")


class _EvaluateResult(ctypes.Structure):
    _fields_ = _FindForceResult._fields_ + [("descriptors", ctypes.c_void_p)]


class _OnePointer(ctypes.Structure):
    _fields_ = [("values", ctypes.c_void_p)]


class _Dftd3Parameters(ctypes.Structure):
    _fields_ = [("functional", ctypes.c_char_p), ("cutoff", ctypes.c_double), ("cutoff_cn", ctypes.c_double)]


class _Dftd3Result(ctypes.Structure):
    _fields_ = _FindForceResult._fields_[:5]


def _pointer(array):
    return array.ctypes.data_as(ctypes.c_void_p)


class C:
    """The library's C interface, called as the Python methods call it."""

    def __init__(self):
        lib = ctypes.CDLL(quorvel_gpu.__file__)
        lib.qvl_load_model.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
        lib.qvl_free_model.argtypes = [ctypes.c_void_p]
        lib.qvl_estimate_workspace.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p]
        for name in ("qvl_find_force_batch", "qvl_find_charge_batch", "qvl_find_descriptors", "qvl_find_dipoles",
                     "qvl_find_polarizabilities", "qvl_evaluate_batch"):
            getattr(lib, name).argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
        lib.qvl_compute_dftd3_batch.argtypes = [ctypes.c_void_p] * 4
        lib.qvl_last_error_message.restype = ctypes.c_char_p
        lib.qvl_status_message.restype = ctypes.c_char_p
        lib.qvl_status_message.argtypes = [ctypes.c_int32]
        assert lib.qvl_register_cuda_engine() == 1
        self.lib = lib

    def answer(self, status):
        """(status, its text, the last error) right after a call."""
        return status, self.lib.qvl_status_message(status).decode(), self.lib.qvl_last_error_message().decode()

    def load(self, backend, path):
        handle = ctypes.c_void_p()
        status = self.lib.qvl_load_model(backend.encode(), path.encode(), ctypes.byref(handle))
        answer = self.answer(status)
        if status == 0:
            self.lib.qvl_free_model(handle)
        return answer

    def call(self, path, method, arrays, closed=False):
        """The entry that `method` calls, on the batch record that the module
        builds from `arrays` (offsets from the counts, one box and one flag
        row repeated for every structure)."""
        handle = ctypes.c_void_p()
        assert self.lib.qvl_load_model(b"cuda", path.encode(), ctypes.byref(handle)) == 0
        try:
            types = np.ascontiguousarray(arrays["types"], dtype=np.int32)
            counts = np.ascontiguousarray(np.atleast_1d(arrays.get("atom_counts", [len(types)])), dtype=np.int32)
            s, n = len(counts), len(types)
            offsets = (np.cumsum(counts, dtype=np.int64) - counts).astype(np.int32)
            boxes = np.ascontiguousarray(np.broadcast_to(np.reshape(arrays["boxes"], (-1, 9)), (s, 9)), dtype=float)
            pbc = np.ascontiguousarray(np.broadcast_to(np.reshape(arrays.get("pbc", (1, 1, 1)), (-1, 3)), (s, 3)),
                                       dtype=np.int32)
            positions = np.ascontiguousarray(arrays["positions"], dtype=float)
            spins = arrays.get("spins")
            spins = None if spins is None else np.ascontiguousarray(spins, dtype=float)
            record = _StructureBatch(s, n, _pointer(counts), _pointer(offsets), _pointer(types), _pointer(positions),
                                     None if spins is None else _pointer(spins), _pointer(boxes), _pointer(pbc))
            out = np.zeros(64 * n + 16 * s)
            wide = _pointer(out)
            result, entry, extra = None, None, ()
            if method in ("calculate", "calculate_spin", "calculate_charge", "find_force"):
                result = _FindForceResult(*(wide if f in ("structure_energies", "per_atom_potentials", "forces",
                                                          "structure_virials", "per_atom_virials") else None
                                            for f, _ in _FindForceResult._fields_))
                if method == "calculate_spin":
                    result.mforces = wide
                if method == "calculate_charge":
                    result.charges = result.bec = wide
                entry = self.lib.qvl_find_charge_batch if method == "calculate_charge" else self.lib.qvl_find_force_batch
            elif method in ("descriptors", "descriptors_spin"):
                result, entry = _OnePointer(wide), self.lib.qvl_find_descriptors
            elif method in ("dipoles", "polarizabilities"):
                result, entry = _OnePointer(wide), getattr(self.lib, "qvl_find_" + method)
            elif method == "calculate_with_descriptors":
                result, entry = _EvaluateResult(*([wide] * 5 + [None] * 5)), self.lib.qvl_evaluate_batch
                result.descriptors = wide
            elif method == "calculate_dftd3":
                result, entry = _Dftd3Result(*([wide] * 5)), self.lib.qvl_compute_dftd3_batch
                extra = (ctypes.byref(_Dftd3Parameters(b"pbe", 10.0, 5.0)),)
            model = None if closed else handle
            if extra:
                return self.answer(entry(model, ctypes.byref(record), extra[0], ctypes.byref(result)))
            return self.answer(entry(model, ctypes.byref(record), ctypes.byref(result)))
        finally:
            self.lib.qvl_free_model(handle)


@pytest.fixture(scope="session")
def c():
    return C()


@pytest.fixture(scope="session")
def flexible_zbl_path(model_dir):
    # Loads, but no stage evaluates it: neither forces nor descriptors.
    return write_model(model_dir, "nep4_flexible_zbl", variant="nep4_zbl", types=["Si", "O"], flexible_zbl=True,
                       seed=17)


@pytest.fixture(scope="session")
def dense_path(model_dir):
    return write_model(model_dir, "nep4_few_neighbors_rule", variant="nep4", types=["Si", "O"], max_neighbors=(4, 4),
                       seed=21)


def _structures(atom_counts=(6, 5)):
    """A sound batch in the module's layout."""
    return shared_box_batch(atom_counts, seed=41, shear=0.3)


def _with(**changes):
    arrays = _structures()
    arrays.update(changes)
    return arrays


def _one(**changes):
    arrays = _structures((11,))
    arrays["boxes"] = arrays["boxes"][0]
    arrays.update(changes)
    return arrays


def _dense():
    corners = 6.0 + 1.5 * np.array(list(np.ndindex(2, 2, 2)), dtype=float)
    return dict(types=np.zeros(8, dtype=np.int32), positions=corners, boxes=(12.0 * np.eye(3)).ravel(),
                atom_counts=np.array([8], dtype=np.int32))


SPINS = np.random.default_rng(2).normal(size=(11, 3))

# Row: id, model fixture, method, arrays, whether the module refuses with the
# C interface's own text. The module's refusals are the rows with text False
# or with a text made on its side (periodicity).
CASES = [
    ("pbc_1_1_0", "ordinary_path", "calculate", _with(pbc=(1, 1, 0)), True),
    ("ase_molecule_pbc_off", "ordinary_path", "calculate", _one(pbc=(0, 0, 0), boxes=np.zeros(9)), True),
    ("ase_molecule_pbc_off_find_force", "ordinary_path", "find_force", _one(pbc=(0, 0, 0), boxes=np.zeros(9)), True),
    ("ase_molecule_pbc_on", "ordinary_path", "calculate", _one(boxes=np.zeros(9)), True),
    ("singular_second_box", "ordinary_path", "calculate",
     _with(boxes=np.vstack([sheared_box(7.0).ravel(), np.zeros(9)])), True),
    ("counts_leave_an_atom_outside", "ordinary_path", "calculate", _with(atom_counts=np.array([6, 4])), False),
    ("counts_beyond_the_atoms", "ordinary_path", "calculate", _with(atom_counts=np.array([6, 6])), False),
    ("zero_count", "ordinary_path", "calculate", _with(atom_counts=np.array([11, 0]), boxes=np.zeros((2, 9))), False),
    ("type_outside_the_model", "ordinary_path", "calculate", _with(types=np.full(11, 5, dtype=np.int32)), True),
    ("nan_position", "ordinary_path", "find_force", _one(positions=np.full((11, 3), np.nan)), True),
    ("no_atoms_find_force", "ordinary_path", "find_force",
     dict(types=np.zeros(0, dtype=np.int32), positions=np.zeros((0, 3)), boxes=np.eye(3).ravel()), True),
    ("charge_model_to_calculate", "charge_path", "calculate", _with(), False),
    ("charge_model_to_find_force", "charge_path", "find_force", _one(), True),
    ("charge_model_with_spins", "charge_path", "calculate_spin", _one(spins=SPINS), False),
    ("spin_model_without_spins", "spin_path", "calculate", _one(types=np.zeros(11, dtype=np.int32)), True),
    ("ordinary_model_to_calculate_charge", "ordinary_path", "calculate_charge", _with(), True),
    ("dipoles", "ordinary_path", "dipoles", _with(), True),
    ("polarizabilities", "ordinary_path", "polarizabilities", _with(), True),
    ("dftd3", "ordinary_path", "calculate_dftd3", _with(), True),
    ("prediction_with_descriptors", "ordinary_path", "calculate_with_descriptors", _with(), False),
    ("descriptors_of_a_model_without_them", "flexible_zbl_path", "descriptors", _with(), False),
    ("forces_of_a_model_no_stage_runs", "flexible_zbl_path", "calculate", _with(), True),
    ("denser_than_the_lists", "dense_path", "calculate", _dense(), True),
]


def _python_call(m, method, arrays):
    a = arrays
    if method == "find_force":
        return m.find_force(a["types"], a["positions"], a["boxes"], pbc=a.get("pbc", (1, 1, 1)))
    args = [a["types"], a["boxes"], a["positions"]]
    if method.endswith("_spin"):
        args.append(a["spins"])
    args.append(a["atom_counts"])
    if method == "calculate_dftd3":
        args += ["pbe", 10.0, 5.0]
    return getattr(m, method)(*args, pbc=a.get("pbc", (1, 1, 1)))


def _expect_status_exception(error, answer, same_text):
    status, status_text, last_error = answer
    assert status != 0
    assert type(error) is (ValueError if status == 1 else RuntimeError), (status, str(error))
    assert str(error).startswith(status_text + ": "), (status, str(error))
    if same_text:
        assert str(error) == status_text + ": " + last_error


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_python_raises_what_the_c_status_says(request, c, case):
    _, path_fixture, method, arrays, same_text = case
    path = request.getfixturevalue(path_fixture)
    answer = c.call(path, method, arrays)
    with quorvel_gpu.load_model("cuda", path) as m:
        with pytest.raises(Exception) as error:
            _python_call(m, method, arrays)
    _expect_status_exception(error.value, answer, same_text)


def test_the_periodicity_and_singular_box_refusals_carry_the_molecule_hint(request, c, ordinary_path):
    for arrays, status in ((_one(pbc=(0, 0, 0), boxes=np.zeros(9)), 2), (_one(boxes=np.zeros(9)), 4)):
        answer = c.call(ordinary_path, "calculate", arrays)
        assert answer[0] == status
        assert answer[2].endswith(HINT)


def test_refusals_outside_the_batch_entries(c, ordinary_path, model_dir, tmp_path):
    # A closed model holds no handle: the C interface refuses a null one.
    m = quorvel_gpu.load_model("cuda", ordinary_path)
    m.close()
    with pytest.raises(Exception) as error:
        m.calculate(**_with())
    _expect_status_exception(error.value, c.call(ordinary_path, "calculate", _with(), closed=True), False)
    # An engine name the registry does not hold.
    with pytest.raises(Exception) as error:
        quorvel_gpu.load_model("cpu", ordinary_path)
    _expect_status_exception(error.value, c.load("cpu", ordinary_path), False)
    # A NEP3 model and a file that is no model: the variant that was read.
    text = (model_dir / "nep4.txt").read_text()
    for first_line in ("nep3", "this is not a model"):
        path = tmp_path / "model.txt"
        path.write_text(text.replace("nep4 ", first_line + " ", 1))
        with pytest.raises(Exception) as error:
            quorvel_gpu.load_model("cuda", str(path))
        _expect_status_exception(error.value, c.load("cuda", str(path)), True)
        assert f"begins with '{first_line.split()[0]}'" in str(error.value)
    # A workspace estimate for no atoms.
    with quorvel_gpu.load_model("cuda", ordinary_path) as m:
        with pytest.raises(Exception) as error:
            m.workspace_estimate(0)
    handle = ctypes.c_void_p()
    assert c.lib.qvl_load_model(b"cuda", ordinary_path.encode(), ctypes.byref(handle)) == 0
    estimate = (ctypes.c_uint64 * 4)()
    answer = c.answer(c.lib.qvl_estimate_workspace(handle, 0, 1, estimate))
    c.lib.qvl_free_model(handle)
    _expect_status_exception(error.value, answer, True)


def test_spins_for_a_model_without_spin_are_refused_as_a_kind_mismatch(c, ordinary_path):
    """The C entries ignore spins given to a model without spin; the module
    refuses them with the status of the entries' other kind mismatches (2)."""
    arrays = _one(spins=SPINS)
    assert c.call(ordinary_path, "calculate_spin", arrays)[0] == 0
    assert c.call(ordinary_path, "calculate_charge", arrays)[0] == 2
    with quorvel_gpu.load_model("cuda", ordinary_path) as m:
        for method in ("calculate_spin", "descriptors_spin"):
            with pytest.raises(RuntimeError) as error:
                _python_call(m, method, arrays)
            assert str(error.value) == "unsupported: spin input requires a spin NEP model; this model takes no spins"
