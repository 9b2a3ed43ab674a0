"""Hostile input through the module: each row spoils one input of an otherwise
sound call, which must raise the row's exception with its text from every
method that takes the input (every batch method of every model kind for the
batch record), and leave the caller's arrays as they were (also when an
earlier structure of the batch is sound and the model evaluates structure by
structure). Arguments that a cast would change (floats or out-of-range values
for integers, complex numbers for reals, a 3x3 cell for a box) are refused by
every method that takes them."""

import numpy as np
import pytest

import quorvel_gpu

from conftest import write_model

NAN, INF = np.nan, np.inf
ARGUMENT = "invalid argument: "
RUNTIME = "runtime error: "
HINT = ("for a molecule or cluster, use a box whose vacuum exceeds the model's cutoff, with pbc on "
        "(ASE: atoms.center(vacuum=cutoff); atoms.pbc = True)")
SINGULAR = "singular simulation box: structure 1 (|det| <= 1e-12 or an inverse that is not finite); " + HINT


@pytest.fixture(scope="session")
def two_type_spin_path(model_dir) -> str:
    # Two types, as the other kinds' models, so that a type refusal reads the same.
    return write_model(model_dir, "nep4_spin_two_types", variant="nep4_spin", types=["Fe", "Co"], seed=16)


def _set(name, index, value):
    def spoil(arrays):
        arrays[name][index] = value
    return spoil


def _fill(name, value):
    def spoil(arrays):
        arrays[name][...] = value
    return spoil


def _open_boundary(arrays):
    arrays["pbc"][1] = 0


def _singular_second_box(arrays):
    arrays["boxes"][1] = 0.0


def _overcounted(arrays):
    arrays["atom_counts"][0] += 1


def _undercounted(arrays):
    arrays["atom_counts"][2] -= 1


# Row: id, spoil, exception, text, whether only spin methods read the spoiled
# array. The batch fixture's structures have 12, 9 and 16 atoms: atom 20 is
# in the second structure.
CASES = [
    ("nan_position", _set("positions", (4, 1), NAN), False, ValueError,
     ARGUMENT + "atom position is not finite: structure 0, batch atom 4"),
    ("infinite_position_second_structure", _set("positions", (20, 0), -INF), False, ValueError,
     ARGUMENT + "atom position is not finite: structure 1, batch atom 20"),
    ("position_of_1e17", _set("positions", (20, 2), 1e17), False, ValueError,
     ARGUMENT + "atom position exceeds 1e9 A in magnitude: structure 1, batch atom 20"),
    ("nan_box_entry", _set("boxes", (1, 4), NAN), False, ValueError,
     ARGUMENT + "simulation box entry is not finite: structure 1, entry 4"),
    ("singular_second_box", _singular_second_box, False, RuntimeError, RUNTIME + SINGULAR),
    ("type_outside_the_model", _set("types", 3, 2), False, ValueError,
     ARGUMENT + "atom type index is outside the model type range: structure 0, batch atom 3 has type 2, "
     "the model has types 0 to 1"),
    ("negative_type_second_structure", _set("types", 20, -1), False, ValueError,
     ARGUMENT + "atom type index is outside the model type range: structure 1, batch atom 20 has type -1, "
     "the model has types 0 to 1"),
    ("nan_spin_second_structure", _set("spins", (20, 2), NAN), True, ValueError,
     ARGUMENT + "atom spin is not finite: structure 1, batch atom 20"),
    ("one_spin_of_1e20", _set("spins", (20, 1), 1e20), True, ValueError,
     ARGUMENT + "atom spin exceeds 1e6 in magnitude: structure 1, batch atom 20"),
    ("every_spin_1e10", _fill("spins", 1e10), True, ValueError,
     ARGUMENT + "atom spin exceeds 1e6 in magnitude: structure 0, batch atom 0"),
    ("atom_counts_beyond_the_atoms", _overcounted, False, ValueError,
     ARGUMENT + "structure 2 atom range (offset 22, count 16) ends beyond the batch's 37 atoms"),
    ("atom_counts_leaving_an_atom_outside", _undercounted, False, RuntimeError,
     RUNTIME + "batch atom is not covered by any structure: batch atom 36 of 37"),
    ("open_boundary", _open_boundary, False, RuntimeError,
     "unsupported: Quorvel supports fully periodic structures only (pbc=[1,1,1]); " + HINT),
]

# Every batch method, with the model it serves and the capability it needs.
METHODS = [
    ("ordinary_path", "calculate", 0x1),
    ("two_type_spin_path", "calculate_spin", 0x1),
    ("charge_path", "calculate_charge", 0x1),
    ("ordinary_path", "descriptors", 0x40),
    ("two_type_spin_path", "descriptors_spin", 0x40),
    ("charge_path", "descriptors", 0x40),
]


def _arrays(batch, method):
    arrays = {"types": batch.types.copy(), "boxes": batch.boxes.copy(), "positions": batch.positions.copy(),
              "atom_counts": batch.atom_counts.copy(), "pbc": np.ones(3, dtype=np.int32),
              "spins": np.random.default_rng(5).normal(size=(len(batch.types), 3))}
    if method == "find_force":
        # The batch's first structure alone.
        count = batch.atom_counts[0]
        return {"types": arrays["types"][:count], "positions": arrays["positions"][:count],
                "box": arrays["boxes"][0], "pbc": arrays["pbc"]}
    return arrays


def _arguments(method, arrays):
    a = arrays
    if method == "find_force":
        return (a["types"], a["positions"], a["box"]), {"pbc": a["pbc"]}
    if method in ("calculate_dftd3", "calculate_with_dftd3"):
        return (a["types"], a["boxes"], a["positions"], a["atom_counts"], "pbe", 10.0, 5.0), {"pbc": a["pbc"]}
    if method in ("calculate_spin", "descriptors_spin"):
        return (a["types"], a["boxes"], a["positions"], a["spins"], a["atom_counts"]), {"pbc": a["pbc"]}
    return (a["types"], a["boxes"], a["positions"], a["atom_counts"]), {"pbc": a["pbc"]}


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_hostile_input_gets_one_answer_from_every_method(request, batch, case):
    _, spoil, spin_only, exception, text = case
    for path_fixture, method, capability in METHODS:
        if spin_only and not method.endswith("_spin"):
            continue
        arrays = _arrays(batch, method)
        with quorvel_gpu.load_model("cuda", request.getfixturevalue(path_fixture)) as m:
            if not m.model_info()["capabilities"] & capability:
                continue
            # The unspoiled call evaluates.
            args, keywords = _arguments(method, arrays)
            getattr(m, method)(*args, **keywords)
            spoil(arrays)
            before = {name: value.copy() for name, value in arrays.items()}
            args, keywords = _arguments(method, arrays)
            with pytest.raises(Exception) as error:
                getattr(m, method)(*args, **keywords)
            assert type(error.value) is exception, method
            assert str(error.value) == text, method
        for name, value in arrays.items():
            np.testing.assert_array_equal(value, before[name], err_msg=f"{method}: {name}")


def _replace(name, change):
    def spoil(arrays):
        arrays[name] = change(arrays[name])
    return spoil


def _with_element(dtype, index, value):
    def change(array):
        wide = array.astype(dtype)
        wide[index] = value
        return wide
    return change


BOX_CONVENTION = "row-major, lattice vectors as columns; for an ASE cell pass np.asarray(atoms.cell).T.ravel()"

# Argument spoils run through every method that takes the argument: id,
# argument, spoil, text (all ValueError, status 1: the C interface never sees
# these arrays).
ARGUMENT_SPOILS = [
    ("float_types", "types", _replace("types", lambda t: t + 0.9),
     ARGUMENT + "types must be an integer array, not float64"),
    ("integral_float32_types", "types", _replace("types", lambda t: t.astype(np.float32)),
     ARGUMENT + "types must be an integer array, not float32"),
    ("boolean_types", "types", _replace("types", lambda t: t > 0),
     ARGUMENT + "types must be an integer array, not bool"),
    ("int64_type_2to32_plus_1", "types", _replace("types", _with_element(np.int64, 5, 2**32 + 1)),
     ARGUMENT + "types value 4294967297 is outside the 32-bit integer range"),
    ("int64_type_minus_2to32", "types", _replace("types", _with_element(np.int64, 5, -2**32)),
     ARGUMENT + "types value -4294967296 is outside the 32-bit integer range"),
    ("uint32_type_2to31", "types", _replace("types", _with_element(np.uint32, 5, 2**31)),
     ARGUMENT + "types value 2147483648 is outside the 32-bit integer range"),
    ("uint64_type_2to64_minus_1", "types", _replace("types", _with_element(np.uint64, 5, 2**64 - 1)),
     ARGUMENT + "types value 18446744073709551615 is outside the 32-bit integer range"),
    ("atom_count_n_plus_2to32", "atom_counts", _replace("atom_counts", lambda c: c.astype(np.int64) + [2**32, 0, 0]),
     ARGUMENT + "atom_counts value 4294967308 is outside the 32-bit integer range"),
    ("fractional_atom_count", "atom_counts", _replace("atom_counts", lambda c: c + [0.9, 0, 0]),
     ARGUMENT + "atom_counts must be an integer array, not float64"),
    ("pbc_2to32_plus_1", "pbc", _replace("pbc", lambda p: np.array([1, 2**32 + 1, 1], dtype=np.int64)),
     ARGUMENT + "pbc value 4294967297 is outside the 32-bit integer range"),
    ("float_pbc", "pbc", _replace("pbc", lambda p: np.ones(3)), ARGUMENT + "pbc must be an integer array, not float64"),
    ("complex_positions", "positions", _replace("positions", lambda x: x + 0.5j),
     ARGUMENT + "positions must be real, not complex128"),
    ("complex_boxes", "boxes", _replace("boxes", lambda b: b.astype(np.complex64)),
     ARGUMENT + "boxes must be real, not complex64"),
    ("complex_box", "box", _replace("box", lambda b: b + 0j), ARGUMENT + "box must be real, not complex128"),
    ("complex_spins", "spins", _replace("spins", lambda s: s + 1e-3j),
     ARGUMENT + "spins must be real, not complex128"),
    ("ase_cells_for_boxes", "boxes", _replace("boxes", lambda b: b.reshape(3, 3, 3)),
     ARGUMENT + "boxes must have shape (9,) or (nstructures, 9), got shape (3, 3, 3); " + BOX_CONVENTION),
    ("ase_cell_for_box", "box", _replace("box", lambda b: b.reshape(3, 3)),
     ARGUMENT + "box must have shape (9,), got shape (3, 3); " + BOX_CONVENTION),
    ("box_of_8", "box", _replace("box", lambda b: b[:8]),
     ARGUMENT + "box must have shape (9,), got shape (8,); " + BOX_CONVENTION),
]

BATCH = ("types", "boxes", "positions", "atom_counts", "pbc")
SPIN_BATCH = BATCH + ("spins",)
# Entry: method, model fixture, the arguments it takes.
ENTRIES = [
    ("calculate", "ordinary_path", BATCH),
    ("descriptors", "ordinary_path", BATCH),
    ("calculate_charge", "charge_path", BATCH),
    ("calculate_spin", "spin_path", SPIN_BATCH),
    ("descriptors_spin", "spin_path", SPIN_BATCH),
    ("find_force", "ordinary_path", ("types", "positions", "box", "pbc")),
    ("dipoles", "ordinary_path", BATCH),
    ("polarizabilities", "ordinary_path", BATCH),
    ("calculate_dftd3", "ordinary_path", BATCH),
    ("calculate_with_dftd3", "ordinary_path", BATCH),
]
# Methods the engine refuses (status 2) for every model: their sound call
# raises "unsupported", a spoiled one the input refusal.
UNSUPPORTED = ("dipoles", "polarizabilities", "calculate_dftd3", "calculate_with_dftd3")

ARGUMENT_CASES = [(f"{name}-{method}", path_fixture, method, spoil, text)
                  for name, argument, spoil, text in ARGUMENT_SPOILS
                  for method, path_fixture, arguments in ENTRIES if argument in arguments]


@pytest.mark.parametrize("case", ARGUMENT_CASES, ids=[c[0] for c in ARGUMENT_CASES])
def test_arguments_a_cast_would_change_are_refused_by_every_method(request, batch, case):
    _, path_fixture, method, spoil, text = case
    arrays = _arrays(batch, method)
    if path_fixture == "spin_path":
        arrays["types"][:] = 0  # a one-type model
    with quorvel_gpu.load_model("cuda", request.getfixturevalue(path_fixture)) as m:
        if not m.model_info()["capabilities"] & 0x1:
            pytest.skip("the engine does not evaluate this model kind")
        # The unspoiled call evaluates, or reaches the engine's refusal.
        args, keywords = _arguments(method, arrays)
        if method in UNSUPPORTED:
            with pytest.raises(RuntimeError, match="^unsupported"):
                getattr(m, method)(*args, **keywords)
        else:
            getattr(m, method)(*args, **keywords)
        spoil(arrays)
        before = {name: value.copy() for name, value in arrays.items()}
        args, keywords = _arguments(method, arrays)
        with pytest.raises(ValueError) as error:
            getattr(m, method)(*args, **keywords)
        assert str(error.value) == text
    for name, value in arrays.items():
        np.testing.assert_array_equal(value, before[name], err_msg=name)


# A text handed on as a C string would be cut at an embedded NUL.
NUL_CASES = [
    ("model_path", lambda path, m, batch: quorvel_gpu.load_model("cuda", path + "\0.missing"),
     ARGUMENT + "model path contains a NUL character"),
    ("model_path_bytes", lambda path, m, batch: quorvel_gpu.load_model("cuda", path.encode() + b"\0.missing"),
     ARGUMENT + "model path contains a NUL character"),
    ("dftd3_functional", lambda path, m, batch: m.calculate_dftd3(*batch.args(), "pbe\0x", 10.0, 5.0),
     ARGUMENT + "functional contains a NUL character"),
]


@pytest.mark.parametrize("call, text", [c[1:] for c in NUL_CASES], ids=[c[0] for c in NUL_CASES])
def test_texts_with_an_embedded_nul_are_refused(ordinary_path, batch, call, text):
    with quorvel_gpu.load_model("cuda", ordinary_path) as m:
        with pytest.raises(ValueError) as error:
            call(ordinary_path, m, batch)
        assert str(error.value) == text


@pytest.fixture(scope="session")
def direct_charge_path(model_dir) -> str:
    """A charge model that sums its pairs in real space only (damped shifted
    force): no reciprocal space to enumerate for a cell 2.5e9 A long."""
    return write_model(model_dir, "nep4_charge3", variant="nep4_charge3", types=["Si", "O"], seed=13)


FAR_CELLS = {
    # B2, 3.1 x 3.1 x 6.2 A, its atoms within 10 A of the bound.
    "b2_near_the_bound": (np.array([[0.0, 0.0, 0.0], [1.55, 1.55, 1.55], [0.05, -0.03, 3.1], [1.6, 1.5, 4.62]]),
                          np.array([999999990.0, -999999990.0, 999999990.25]), np.diag([3.1, 3.1, 6.2])),
    # 3.1 x 3.1 A across (replicated), 2.5e9 A long (not replicated), its
    # atoms 9e8 A down the long axis.
    "long_cell_at_z_minus_9e8": (np.array([[0.0, 0.0, 0.0], [1.55, 1.55, 1.55]]), np.array([0.0, 0.0, -9e8]),
                                 np.diag([3.1, 3.1, 2.5e9])),
}


@pytest.mark.parametrize("cell", sorted(FAR_CELLS))
def test_thin_cells_far_from_the_origin_evaluate_as_at_the_origin(request, cell):
    """A thin cell whose atoms lie far from the origin is evaluated like the
    same cell at the origin by every batch method (each replicates the cell):
    every returned value within 1e-4 of (1 + |value|), the rounding of
    single-precision evaluation of positions known to 1.2e-7 A."""
    origin, shift, box = FAR_CELLS[cell]
    long_axis = box[2, 2] > 1e6
    n = len(origin)
    for path_fixture, method, capability in METHODS:
        if long_axis and path_fixture == "charge_path":
            path_fixture = "direct_charge_path"
        with quorvel_gpu.load_model("cuda", request.getfixturevalue(path_fixture)) as m:
            if not m.model_info()["capabilities"] & capability:
                continue
            arrays = {"types": np.array([0, 1] * (n // 2), dtype=np.int32), "boxes": box.reshape(9)[None, :],
                      "atom_counts": np.array([n], dtype=np.int32), "pbc": np.ones(3, dtype=np.int32),
                      "spins": np.full((n, 3), 0.5)}
            results = []
            for positions in (origin, origin + shift):
                args, keywords = _arguments(method, dict(arrays, positions=positions))
                results.append(getattr(m, method)(*args, **keywords))
        near, moved = results
        near = near if isinstance(near, tuple) else (near,)
        moved = moved if isinstance(moved, tuple) else (moved,)
        for a, b in zip(moved, near):
            np.testing.assert_allclose(a, b, rtol=1e-4, atol=1e-4, err_msg=method)
