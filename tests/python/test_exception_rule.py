"""One exception rule: the same hostile input given to a Python method and,
through ctypes, to the C entry that the method calls must come back as the C
status says (ValueError for 1, RuntimeError for any other, the text beginning
with the status text and ": "), whether the module refuses the input itself
or the entry does, and an input with two faults must be refused for the one
the entry meets first. The texts are the entry's, apart from the few kind
refusals that the module words for Python (OWN_TEXTS)."""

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
        lib.qvl_compute_with_dftd3_batch.argtypes = [ctypes.c_void_p] * 4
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
            elif method in ("calculate_dftd3", "calculate_with_dftd3"):
                result = _Dftd3Result(*([wide] * 5))
                entry = getattr(self.lib, "qvl_compute_" + method.replace("calculate_", "") + "_batch")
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

# Row: id, model fixture, method, arrays. The module refuses shapes and
# element types itself, and repeats the entries' first checks (structure
# count, periodicity) before its own kind rules, with the entries' texts.
CASES = [
    ("pbc_1_1_0", "ordinary_path", "calculate", _with(pbc=(1, 1, 0))),
    ("ase_molecule_pbc_off", "ordinary_path", "calculate", _one(pbc=(0, 0, 0), boxes=np.zeros(9))),
    ("ase_molecule_pbc_off_find_force", "ordinary_path", "find_force", _one(pbc=(0, 0, 0), boxes=np.zeros(9))),
    ("ase_molecule_pbc_on", "ordinary_path", "calculate", _one(boxes=np.zeros(9))),
    ("singular_second_box", "ordinary_path", "calculate",
     _with(boxes=np.vstack([sheared_box(7.0).ravel(), np.zeros(9)]))),
    ("counts_leave_an_atom_outside", "ordinary_path", "calculate", _with(atom_counts=np.array([6, 4]))),
    ("counts_beyond_the_atoms", "ordinary_path", "calculate", _with(atom_counts=np.array([6, 6]))),
    ("zero_count", "ordinary_path", "calculate", _with(atom_counts=np.array([11, 0]), boxes=np.zeros((2, 9)))),
    ("no_structures", "ordinary_path", "calculate", _with(atom_counts=np.zeros(0, dtype=np.int32), boxes=np.zeros(9))),
    ("type_outside_the_model", "ordinary_path", "calculate", _with(types=np.full(11, 5, dtype=np.int32))),
    ("nan_position", "ordinary_path", "find_force", _one(positions=np.full((11, 3), np.nan))),
    ("no_atoms_find_force", "ordinary_path", "find_force",
     dict(types=np.zeros(0, dtype=np.int32), positions=np.zeros((0, 3)), boxes=np.eye(3).ravel())),
    ("charge_model_to_calculate", "charge_path", "calculate", _with()),
    ("charge_model_to_find_force", "charge_path", "find_force", _one()),
    ("charge_model_with_spins", "charge_path", "calculate_spin", _one(spins=SPINS)),
    ("spin_model_without_spins", "spin_path", "calculate", _one(types=np.zeros(11, dtype=np.int32))),
    ("ordinary_model_to_calculate_charge", "ordinary_path", "calculate_charge", _with()),
    ("dipoles", "ordinary_path", "dipoles", _with()),
    ("polarizabilities", "ordinary_path", "polarizabilities", _with()),
    ("dftd3", "ordinary_path", "calculate_dftd3", _with()),
    ("with_dftd3", "ordinary_path", "calculate_with_dftd3", _with()),
    ("prediction_with_descriptors", "ordinary_path", "calculate_with_descriptors", _with()),
    ("descriptors_of_a_model_without_them", "flexible_zbl_path", "descriptors", _with()),
    ("forces_of_a_model_no_stage_runs", "flexible_zbl_path", "calculate", _with()),
    ("denser_than_the_lists", "dense_path", "calculate", _dense()),
]

# The kind refusals that the module words for Python: (method, the entry's
# text) -> the module's text, under the entry's status.
_PREDICTION = "prediction with descriptors is unsupported by this model/backend"
OWN_TEXTS = {
    ("calculate", "charge models require qvl_find_charge_batch"):
        "charge models require calculate_charge() to return charge and BEC",
    ("calculate_spin", "charge models require qvl_find_charge_batch"):
        "spin input requires a spin NEP model; this model takes no spins",
    ("calculate_with_descriptors", "evaluate_batch currently supports ordinary NEP models only"): _PREDICTION,
    ("calculate_with_descriptors",
     "this engine does not provide qvl_evaluate_batch (energies, forces and virials come from qvl_find_force_batch)"):
        _PREDICTION,
}


def _python_call(m, method, arrays):
    a = arrays
    if method == "find_force":
        return m.find_force(a["types"], a["positions"], a["boxes"], pbc=a.get("pbc", (1, 1, 1)))
    args = [a["types"], a["boxes"], a["positions"]]
    if method.endswith("_spin"):
        args.append(a["spins"])
    args.append(a["atom_counts"])
    if "dftd3" in method:
        args += ["pbe", 10.0, 5.0]
    return getattr(m, method)(*args, pbc=a.get("pbc", (1, 1, 1)))


def _expect_status_exception(error, answer, text=None):
    """`error` carries the class and status text of `answer`; given `text`,
    its message is the status text, ": " and `text`."""
    status, status_text, last_error = answer
    assert status != 0
    assert type(error) is (ValueError if status == 1 else RuntimeError), (status, str(error))
    assert str(error).startswith(status_text + ": "), (status, str(error))
    if text is not None:
        assert str(error) == status_text + ": " + text


def _compare(request, c, path_fixture, method, arrays):
    """The entry's answer to `arrays`, after checking that the method raises
    it (the entry's text, or the module's wording of it)."""
    path = request.getfixturevalue(path_fixture)
    answer = c.call(path, method, arrays)
    with quorvel_gpu.load_model("cuda", path) as m:
        with pytest.raises(Exception) as error:
            _python_call(m, method, arrays)
    _expect_status_exception(error.value, answer, OWN_TEXTS.get((method, answer[2]), answer[2]))
    return answer


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_python_raises_what_the_c_status_says(request, c, case):
    _, path_fixture, method, arrays = case
    _compare(request, c, path_fixture, method, arrays)


# Faults of a sound one-structure call (11 atoms of type 0, one box), each
# with the step of the entries' order that refuses it. The two model faults
# are models, named per method in METHODS.
def _spoil(name, index, value):
    def spoil(arrays):
        arrays[name] = np.array(arrays[name], copy=True)
        arrays[name][index] = value
    return spoil


def _counts(counts):
    def spoil(arrays):
        arrays["atom_counts"] = np.array(counts, dtype=np.int32)
    return spoil


FAULTS = {
    "no_structures": _counts([]),                              # structure count: 1
    "pbc_off": lambda arrays: arrays.update(pbc=(1, 1, 0)),    # periodicity: 2
    "kind": None,                                              # the model's kind: 2
    "counts_beyond": _counts([12]),                            # record, ranges: 1
    "zero_count": _counts([11, 0]),                            # record, ranges: 1
    "counts_leave_one_out": _counts([10]),                     # record, coverage: 4
    "nan_box": _spoil("boxes", 4, np.nan),                     # record, boxes: 1
    "type_outside": _spoil("types", 3, 5),                     # record, atoms: 1
    "nan_position": _spoil("positions", (3, 1), np.nan),       # record, atoms: 1
    "position_beyond_1e9": _spoil("positions", (3, 2), 2e9),   # record, atoms: 1
    "variant": None,                                           # what the engine evaluates: 2
}
COUNT_FAULTS = ("no_structures", "counts_beyond", "zero_count", "counts_leave_one_out")
PAIRS = [
    ("no_structures", "pbc_off"), ("no_structures", "kind"), ("no_structures", "nan_position"),
    ("pbc_off", "kind"), ("pbc_off", "counts_beyond"), ("pbc_off", "zero_count"), ("pbc_off", "counts_leave_one_out"),
    ("pbc_off", "type_outside"), ("pbc_off", "nan_position"), ("pbc_off", "position_beyond_1e9"),
    ("pbc_off", "variant"),
    ("kind", "counts_beyond"), ("kind", "zero_count"), ("kind", "counts_leave_one_out"), ("kind", "nan_box"),
    ("kind", "type_outside"), ("kind", "nan_position"),
    ("counts_beyond", "type_outside"), ("counts_leave_one_out", "nan_position"), ("nan_box", "type_outside"),
    ("variant", "counts_leave_one_out"), ("variant", "type_outside"), ("variant", "nan_position"),
]
# Method: the model it serves; a model of a kind its entry refuses (None where
# every kind proceeds, or where the refusal is the module's alone: the C
# entries ignore spins given to a model without spin); a model that loads but
# whose evaluation the entry refuses (None where there is none).
METHODS = {
    "calculate": ("ordinary_path", "charge_path", "flexible_zbl_path"),
    "calculate_with_descriptors": ("ordinary_path", "charge_path", None),
    "calculate_charge": ("charge_path", "ordinary_path", None),
    "calculate_spin": ("spin_path", "charge_path", None),
    "descriptors": ("ordinary_path", None, "flexible_zbl_path"),
    "descriptors_spin": ("spin_path", None, None),
    "find_force": ("ordinary_path", "charge_path", "flexible_zbl_path"),
    "dipoles": ("ordinary_path", None, None),
    "polarizabilities": ("ordinary_path", None, None),
    "calculate_dftd3": ("ordinary_path", "charge_path", None),
    "calculate_with_dftd3": ("ordinary_path", "charge_path", None),
}


def _two_fault_cases():
    cases = []
    for method, (served, other_kind, variant) in METHODS.items():
        for pair in PAIRS:
            if method == "find_force" and any(fault in COUNT_FAULTS for fault in pair):
                continue  # one structure, no atom_counts
            path = other_kind if "kind" in pair else variant if "variant" in pair else served
            if path is not None:
                cases.append((f"{method}-{pair[0]}+{pair[1]}", path, method, pair))
    return cases


TWO_FAULT_CASES = _two_fault_cases()


@pytest.mark.parametrize("case", TWO_FAULT_CASES, ids=[c[0] for c in TWO_FAULT_CASES])
def test_two_faults_are_refused_for_the_one_the_entry_meets_first(request, c, case):
    _, path_fixture, method, pair = case
    arrays = _one(types=np.zeros(11, dtype=np.int32), spins=SPINS)
    for fault in pair:
        if FAULTS[fault] is not None:
            FAULTS[fault](arrays)
    _compare(request, c, path_fixture, method, arrays)


@pytest.mark.parametrize("method", ["calculate_dftd3", "calculate_with_dftd3"])
def test_dftd3_refuses_a_record_it_does_not_examine_as_unsupported(request, c, method):
    """The DFT-D3 entries look at the structure count, the flags and the
    model's kind only: a record with a fault past them gets the engine's
    refusal, as help() says."""
    for fault in ("nan_position", "type_outside", "position_beyond_1e9", "counts_leave_one_out", "nan_box"):
        arrays = _one()
        FAULTS[fault](arrays)
        answer = _compare(request, c, "ordinary_path", method, arrays)
        assert answer == (2, "unsupported", "the CUDA engine does not provide DFT-D3"), fault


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
    _expect_status_exception(error.value, c.call(ordinary_path, "calculate", _with(), closed=True))
    # An engine name the registry does not hold.
    with pytest.raises(Exception) as error:
        quorvel_gpu.load_model("cpu", ordinary_path)
    _expect_status_exception(error.value, c.load("cpu", ordinary_path))
    # A NEP3 model and a file that is no model: the variant that was read.
    text = (model_dir / "nep4.txt").read_text()
    for first_line in ("nep3", "this is not a model"):
        path = tmp_path / "model.txt"
        path.write_text(text.replace("nep4 ", first_line + " ", 1))
        with pytest.raises(Exception) as error:
            quorvel_gpu.load_model("cuda", str(path))
        answer = c.load("cuda", str(path))
        _expect_status_exception(error.value, answer, answer[2])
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
    _expect_status_exception(error.value, answer, answer[2])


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
