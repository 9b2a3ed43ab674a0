"""Two distinct atoms at the same position, through every method that
evaluates a batch: one exception and one message naming the structure and
both atoms, the caller's arrays as they were; 1e-6 A apart the same call
evaluates to finite numbers."""

import numpy as np
import pytest

import quorvel_gpu

# The batch fixture's structures have 12, 9 and 16 atoms: atoms 14 and 20 of
# the batch are atoms 2 and 8 of structure 1.
MESSAGE = ("invalid argument: structure 1: atoms 2 and 8 are at the same position "
           "(distance 0, periodic images included); remove the duplicate atom")

# Row: id, model fixture, method.
CASES = [
    ("calculate", "ordinary_path", "calculate"),
    ("calculate_zbl", "zbl_path", "calculate"),
    ("calculate_spin", "spin_path", "calculate_spin"),
    ("calculate_charge", "charge_path", "calculate_charge"),
    ("descriptors", "ordinary_path", "descriptors"),
    ("descriptors_spin", "spin_path", "descriptors_spin"),
]


def _call(model, method, batch, positions):
    types = batch.types.copy()
    if method.endswith("_spin"):
        types[:] = 0  # a one-type model
        spins = np.full((len(types), 3), 0.5)
        return getattr(model, method)(types, batch.boxes, positions, spins, batch.atom_counts)
    return getattr(model, method)(types, batch.boxes, positions, batch.atom_counts)


def _values(result):
    """Every array in a result (arrays, dicts and tuples of them)."""
    if isinstance(result, dict):
        return [a for v in result.values() for a in _values(v)]
    if isinstance(result, (tuple, list)):
        return [a for v in result for a in _values(v)]
    return [np.asarray(result, dtype=float)]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_coincident_atoms_are_refused_and_a_close_pair_evaluates(request, batch, case):
    _, path_fixture, method = case
    with quorvel_gpu.load_model("cuda", request.getfixturevalue(path_fixture)) as m:
        if not m.model_info()["capabilities"] & 0x1:
            pytest.skip("the engine does not evaluate this model kind")
        positions = batch.positions.copy()
        positions[20] = positions[14]
        before = [a.copy() for a in (batch.types, batch.boxes, positions, batch.atom_counts)]
        with pytest.raises(ValueError) as error:
            _call(m, method, batch, positions)
        assert str(error.value) == MESSAGE
        # Structure 0 (a thin cell, evaluated first) leaves no trace either:
        # the caller's arrays are as they were.
        for a, b in zip((batch.types, batch.boxes, positions, batch.atom_counts), before):
            np.testing.assert_array_equal(a, b)
        positions[20, 0] += 1e-6
        for values in _values(_call(m, method, batch, positions)):
            assert np.all(np.isfinite(values))


def test_find_force_names_its_one_structure(batch, ordinary_path):
    first = int(batch.atom_counts[0])
    count = int(batch.atom_counts[1])
    types = batch.types[first:first + count]
    positions = batch.positions[first:first + count].copy()
    positions[8] = positions[2]
    with quorvel_gpu.load_model("cuda", ordinary_path) as m:
        with pytest.raises(ValueError) as error:
            m.find_force(types, positions, batch.boxes[1])
        assert str(error.value) == MESSAGE.replace("structure 1", "structure 0")
