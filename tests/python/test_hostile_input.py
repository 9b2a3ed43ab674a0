"""Hostile input through the module: each row spoils one input of an otherwise
sound call, which must raise the row's exception with its text and leave the
caller's arrays as they were (also when an earlier structure of the batch is
sound and the model evaluates structure by structure)."""

import numpy as np
import pytest

import quorvel_gpu

NAN, INF = np.nan, np.inf
ARGUMENT = "invalid argument: "


def _set(name, index, value):
    def spoil(arrays):
        arrays[name][index] = value
    return spoil


def _open_boundary(arrays):
    arrays["pbc"][1] = 0


def _singular_second_box(arrays):
    arrays["boxes"][1] = 0.0


def _miscounted(arrays):
    arrays["atom_counts"][0] += 1


# Row: id, model fixture, method, spoil, exception, text. The batch fixture's
# structures have 12, 9 and 16 atoms: atom 20 is in the second structure.
CASES = [
    ("nan_position", "ordinary_path", "calculate", _set("positions", (4, 1), NAN), ValueError,
     ARGUMENT + "atom position is not finite"),
    ("infinite_position", "ordinary_path", "calculate", _set("positions", (20, 0), -INF), ValueError,
     ARGUMENT + "atom position is not finite"),
    ("position_of_1e17", "ordinary_path", "calculate", _set("positions", (20, 2), 1e17), ValueError,
     ARGUMENT + "atom position exceeds 1e9 A in magnitude"),
    ("nan_box_entry", "ordinary_path", "calculate", _set("boxes", (1, 4), NAN), ValueError,
     ARGUMENT + "simulation box entry is not finite"),
    ("nan_position_descriptors", "ordinary_path", "descriptors", _set("positions", (20, 1), NAN), ValueError,
     ARGUMENT + "atom position is not finite"),
    ("nan_spin_second_structure", "spin_path", "calculate_spin", _set("spins", (20, 2), NAN), ValueError,
     ARGUMENT + "atom spin is not finite"),
    ("infinite_position_spin_second_structure", "spin_path", "calculate_spin", _set("positions", (20, 0), INF),
     ValueError, ARGUMENT + "atom position is not finite"),
    ("huge_position_charge_second_structure", "charge_path", "calculate_charge", _set("positions", (20, 2), 3e12),
     ValueError, ARGUMENT + "atom position exceeds 1e9 A in magnitude"),
    # Refusals that were in place before, for their kinds.
    ("type_outside_the_model", "ordinary_path", "calculate", _set("types", 3, 2), ValueError,
     ARGUMENT + "atom type index is outside the model type range"),
    ("atom_counts_not_summing_to_the_atoms", "ordinary_path", "calculate", _miscounted, ValueError,
     "sum(atom_counts) must equal len(types)"),
    ("open_boundary", "ordinary_path", "calculate", _open_boundary, ValueError,
     "Quorvel supports fully periodic structures only (pbc=[1,1,1])"),
    ("singular_box", "ordinary_path", "calculate", _singular_second_box, RuntimeError,
     "runtime error: singular simulation box"),
]


def _arguments(method, arrays):
    a = arrays
    if method == "calculate_spin":
        return (a["types"], a["boxes"], a["positions"], a["spins"], a["atom_counts"]), {"pbc": a["pbc"]}
    return (a["types"], a["boxes"], a["positions"], a["atom_counts"]), {"pbc": a["pbc"]}


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_hostile_input_is_refused_and_leaves_the_callers_arrays(request, batch, case):
    _, path_fixture, method, spoil, exception, text = case
    arrays = {"types": batch.types.copy(), "boxes": batch.boxes.copy(), "positions": batch.positions.copy(),
              "atom_counts": batch.atom_counts.copy(), "pbc": np.ones(3, dtype=np.int32),
              "spins": np.random.default_rng(5).normal(size=(len(batch.types), 3))}
    if path_fixture == "spin_path":
        arrays["types"][:] = 0  # a one-type model
    with quorvel_gpu.load_model("cuda", request.getfixturevalue(path_fixture)) as m:
        if not m.model_info()["capabilities"] & 0x1:
            pytest.skip("the engine does not evaluate this model kind")
        # The unspoiled call evaluates.
        args, keywords = _arguments(method, arrays)
        getattr(m, method)(*args, **keywords)
        spoil(arrays)
        before = {name: value.copy() for name, value in arrays.items()}
        args, keywords = _arguments(method, arrays)
        with pytest.raises(exception) as error:
            getattr(m, method)(*args, **keywords)
        assert str(error.value) == text
    for name, value in arrays.items():
        np.testing.assert_array_equal(value, before[name], err_msg=name)
