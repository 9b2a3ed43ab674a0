"""Hostile input through the module: each row spoils one input of an otherwise
sound call, which must raise the row's exception with its text from every
batch method of every model kind, and leave the caller's arrays as they were
(also when an earlier structure of the batch is sound and the model evaluates
structure by structure)."""

import numpy as np
import pytest

import quorvel_gpu

from conftest import write_model

NAN, INF = np.nan, np.inf
ARGUMENT = "invalid argument: "
RUNTIME = "runtime error: "
SINGULAR = "singular simulation box: structure 1 (|det| <= 1e-12 or an inverse that is not finite)"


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


def _miscounted(arrays):
    arrays["atom_counts"][0] += 1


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
    ("atom_counts_not_summing_to_the_atoms", _miscounted, False, ValueError,
     "sum(atom_counts) must equal len(types)"),
    ("open_boundary", _open_boundary, False, ValueError,
     "Quorvel supports fully periodic structures only (pbc=[1,1,1])"),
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


def _arguments(method, arrays):
    a = arrays
    if method.endswith("_spin"):
        return (a["types"], a["boxes"], a["positions"], a["spins"], a["atom_counts"]), {"pbc": a["pbc"]}
    return (a["types"], a["boxes"], a["positions"], a["atom_counts"]), {"pbc": a["pbc"]}


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_hostile_input_gets_one_answer_from_every_method(request, batch, case):
    _, spoil, spin_only, exception, text = case
    for path_fixture, method, capability in METHODS:
        if spin_only and not method.endswith("_spin"):
            continue
        arrays = {"types": batch.types.copy(), "boxes": batch.boxes.copy(), "positions": batch.positions.copy(),
                  "atom_counts": batch.atom_counts.copy(), "pbc": np.ones(3, dtype=np.int32),
                  "spins": np.random.default_rng(5).normal(size=(len(batch.types), 3))}
        with quorvel_gpu.load_model("cuda", request.getfixturevalue(path_fixture)) as m:
            if not m.model_info()["capabilities"] & capability:
                continue
            # The unspoiled call evaluates.
            args, keywords = _arguments(method, arrays)
            getattr(m, method)(*args, **keywords)
            spoil(arrays)
            before = {name: value.copy() for name, value in arrays.items()}
            args, keywords = _arguments(method, arrays)
            with pytest.raises(exception) as error:
                getattr(m, method)(*args, **keywords)
            assert str(error.value) == text, method
        for name, value in arrays.items():
            np.testing.assert_array_equal(value, before[name], err_msg=f"{method}: {name}")
