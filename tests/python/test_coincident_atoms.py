"""Two distinct atoms closer than 1e-4 A (periodic images included), through
every method that evaluates a batch: one exception and one message naming the
structure and both atoms, the caller's arrays as they were, whatever the
rounding of the duplicate's position; 2e-4 A apart and farther the same call
evaluates to finite numbers."""

import numpy as np
import pytest

import quorvel_gpu

from conftest import Batch, random_structure

MESSAGE = ("invalid argument: structure {s}: atoms {a} and {b} are closer than 1e-4 A "
           "(periodic images included); remove the duplicate atom")

# Row: id, model fixture, method.
CASES = [
    ("calculate", "ordinary_path", "calculate"),
    ("calculate_zbl", "zbl_path", "calculate"),
    ("calculate_spin", "spin_path", "calculate_spin"),
    ("calculate_charge", "charge_path", "calculate_charge"),
    ("descriptors", "ordinary_path", "descriptors"),
    ("descriptors_spin", "spin_path", "descriptors_spin"),
]

# Distance of the duplicate from its original (or the original's image) and
# whether the call refuses it.
GAPS = [(0.0, True), (1e-6, True), (9e-5, True), (2e-4, False), (1e-3, False), (0.5, False)]

FAR_SHIFT = 912345678.9  # near the 1e9 A coordinate bound


def _face_b2(shift=0.0):
    """B2 cell of 4 x 4 x 4 cubic cells, a = 2.92 A (L = 11.68 A), jittered
    by up to 0.03 A; atom 0 at the origin and atom 127 its copy at (L, 0, 0),
    the duplicate on the opposite face of a converted structure file. Every
    coordinate moved by `shift`. Returns the structure and the copy's site."""
    a, n = 2.92, 4
    rng = np.random.default_rng(4)
    sites = [(i + o, j + o, k + o) for i in range(n) for j in range(n) for k in range(n) for o in (0.0, 0.5)]
    positions = np.array(sites) * a + rng.uniform(-0.03, 0.03, (len(sites), 3))
    positions[0] = 0.0
    positions += shift
    box = np.diag([n * a] * 3)
    types = np.array([s % 2 for s in range(len(sites))], dtype=np.int32)
    return (types, positions, box), 127, positions[0] + box[:, 0]


def _face_triclinic():
    """40 atoms in the triclinic cell with lattice vectors (10.5, 0, 0),
    (3.3, 10.5, 0), (1, 2, 10.5): atom 0 at the origin, atom 39 its copy at
    the second lattice vector."""
    box = np.array([[10.5, 3.3, 1.0], [0.0, 10.5, 2.0], [0.0, 0.0, 10.5]])
    types, positions = random_structure(np.random.default_rng(7), 40, box, min_distance=2.0)
    positions -= positions[0]
    return (types, positions, box), 39, positions[0] + box[:, 1]


def _layout(name, batch):
    """The batch of a layout, the duplicate's index in it, its structure,
    its index and its original's within the structure, and the site it
    copies."""
    if name == "same_position":
        # Structures of 12, 9 and 16 atoms: atoms 14 and 20 of the batch are
        # atoms 2 and 8 of structure 1.
        return batch, 20, 1, 8, 2, batch.positions[14].copy()
    first = (batch.types[:12], batch.positions[:12], batch.boxes[0].reshape(3, 3))
    structure, copy, site = {"face_b2": lambda: _face_b2(),
                             "far_face_b2": lambda: _face_b2(FAR_SHIFT),
                             "face_triclinic": _face_triclinic}[name]()
    return Batch([first, structure]), 12 + copy, 1, copy, 0, site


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


LAYOUTS = ["same_position", "face_b2", "face_triclinic", "far_face_b2"]


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_pairs_closer_than_the_tolerance_are_refused_and_farther_ones_evaluate(request, batch, case, layout):
    _, path_fixture, method = case
    evaluated, duplicate, structure, second, first, site = _layout(layout, batch)
    with quorvel_gpu.load_model("cuda", request.getfixturevalue(path_fixture)) as m:
        if not m.model_info()["capabilities"] & 0x1:
            pytest.skip("the engine does not evaluate this model kind")
        for gap, refused in GAPS:
            positions = evaluated.positions.copy()
            positions[duplicate] = site + np.array([gap, 0.0, 0.0])
            if not refused:
                for values in _values(_call(m, method, evaluated, positions)):
                    assert np.all(np.isfinite(values)), gap
                continue
            before = [a.copy() for a in (evaluated.types, evaluated.boxes, positions, evaluated.atom_counts)]
            with pytest.raises(ValueError) as error:
                _call(m, method, evaluated, positions)
            assert str(error.value) == MESSAGE.format(s=structure, a=first, b=second), gap
            # Structure 0 (a thin cell, evaluated first) leaves no trace either:
            # the caller's arrays are as they were.
            for a, b in zip((evaluated.types, evaluated.boxes, positions, evaluated.atom_counts), before):
                np.testing.assert_array_equal(a, b)


def test_find_force_names_its_one_structure(batch, ordinary_path):
    first = int(batch.atom_counts[0])
    count = int(batch.atom_counts[1])
    types = batch.types[first:first + count]
    positions = batch.positions[first:first + count].copy()
    positions[8] = positions[2]
    with quorvel_gpu.load_model("cuda", ordinary_path) as m:
        with pytest.raises(ValueError) as error:
            m.find_force(types, positions, batch.boxes[1])
        assert str(error.value) == MESSAGE.format(s=0, a=2, b=8)
