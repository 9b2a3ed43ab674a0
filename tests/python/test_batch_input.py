"""Argument checks of the batch methods and of find_force: the first failing
check in their fixed order raises ValueError with its message, before the
model is called."""

import numpy as np
import pytest

from conftest import random_structure, sheared_box

PERIODIC = "Quorvel supports fully periodic structures only (pbc=[1,1,1])"
CONVENTION = "row-major, lattice vectors as columns; for an ASE cell pass np.asarray(atoms.cell).T.ravel()"
BOXES = "boxes must have shape (9,) or (nstructures, 9): " + CONVENTION


def _valid(atoms=(4, 3)):
    rng = np.random.default_rng(5)
    box = sheared_box(7.0)
    types, positions = random_structure(rng, sum(atoms), box)
    return dict(types=types, boxes=np.tile(box.reshape(9), (len(atoms), 1)), positions=positions,
                atom_counts=np.array(atoms, dtype=np.int32))


def _with(**changes):
    args = _valid()
    args.update(changes)
    return args


BATCH_CASES = [
    ("types 2-D", _with(types=np.zeros((7, 1), dtype=np.int32)), "types must be a 1D int32 array"),
    ("types scalar", _with(types=3), "types must be a 1D int32 array"),
    ("positions (N, 2)", _with(positions=np.zeros((7, 2))), "positions must have shape (natoms, 3)"),
    ("positions 1-D", _with(positions=np.zeros(21)), "positions must have shape (natoms, 3)"),
    ("atom_counts 2-D", _with(atom_counts=np.array([[4, 3]], dtype=np.int32)), "atom_counts must be a 1D int32 array"),
    ("lengths differ before counts and boxes",
     _with(positions=np.zeros((5, 3)), types=np.zeros(4, dtype=np.int32), atom_counts=np.array([0, 0]),
           boxes=np.zeros(2)),
     "types and positions atom counts differ"),
    ("no atoms", _with(types=np.zeros(0, dtype=np.int32), positions=np.zeros((0, 3))),
     "empty batches are not supported"),
    ("no atoms as empty lists", _with(types=[], positions=np.zeros((0, 3))), "empty batches are not supported"),
    ("no structures", _with(atom_counts=np.zeros(0, dtype=np.int32)), "empty batches are not supported"),
    ("zero count with matching sum", _with(atom_counts=np.array([4, 0, 3], dtype=np.int32),
                                          boxes=np.zeros((3, 9))), "atom_counts must be positive"),
    ("negative count", _with(atom_counts=np.array([8, -1], dtype=np.int32)), "atom_counts must be positive"),
    ("sum too small", _with(atom_counts=np.array([2, 2], dtype=np.int32)), "sum(atom_counts) must equal len(types)"),
    ("sum wraps in 32 bits", _with(atom_counts=np.array([2**31 - 1, 2**31 - 1, 9], dtype=np.int32),
                                   boxes=np.zeros((3, 9))),
     "sum(atom_counts) must equal len(types)"),
    ("(3, 3) box", _with(boxes=np.eye(3)), BOXES),
    ("one row for two structures", _with(boxes=np.zeros((1, 9))), BOXES),
    ("boxes before pbc=None", _with(boxes=np.zeros(8), pbc=None), BOXES),
    ("pbc None", _with(pbc=None), "pbc defaults to (1,1,1); omit it instead of passing None"),
    ("pbc (1, 3) for two structures", _with(pbc=np.ones((1, 3), dtype=np.int32)),
     "pbc must have shape (3,) or (nstructures, 3)"),
    ("pbc of 4", _with(pbc=(1, 1, 1, 1)), "pbc must have shape (3,) or (nstructures, 3)"),
    ("pbc not periodic", _with(pbc=(1, 1, 0)), PERIODIC),
    ("one structure not periodic", _with(pbc=[[1, 1, 1], [1, 2, 1]]), PERIODIC),
    ("pbc 0.5 is no flag", _with(pbc=(1, 1, 0.5)), "pbc must be an integer array, not float64"),
]


@pytest.mark.parametrize("args, message", [c[1:] for c in BATCH_CASES], ids=[c[0] for c in BATCH_CASES])
def test_batch_refusals(model, args, message):
    with pytest.raises(ValueError) as error:
        model.calculate(**args)
    assert str(error.value) == message


def test_single_structure_and_single_flags_are_accepted(model):
    args = _valid(atoms=(7,))
    reference = model.calculate(**args)
    for boxes in (args["boxes"][0], args["boxes"].reshape(1, 9)):
        for pbc in ((1, 1, 1), np.ones((1, 3), dtype=np.int64)):
            got = model.calculate(args["types"], boxes, args["positions"], args["atom_counts"], pbc)
            np.testing.assert_allclose(got[1], reference[1], rtol=1e-6, atol=1e-6)


def test_unconvertible_arguments(model):
    args = _valid()
    with pytest.raises(TypeError):
        model.calculate(args["types"], args["boxes"], "not positions", args["atom_counts"])
    # Text and objects are no numbers, whatever NumPy would make of them.
    with pytest.raises(TypeError, match="^types must be a numeric array, not <U1$"):
        model.calculate(**dict(args, types=["0"] * 7))
    with pytest.raises(TypeError, match="^atom_counts must be a numeric array, not object$"):
        model.calculate(**dict(args, atom_counts=np.array([4, 3], dtype=object)))
    with pytest.raises(TypeError):
        model.calculate(args["types"], args["boxes"])
    with pytest.raises(TypeError):
        model.calculate(**args, periodic=(1, 1, 1))
    # pbc is converted inside the method: NumPy's own error comes through.
    with pytest.raises((ValueError, TypeError)) as error:
        model.calculate(**args, pbc=[1, "x", object()])
    assert "periodic" not in str(error.value)


FIND_FORCE_CASES = [
    ("pbc before types", dict(pbc=(0, 1, 1), types=np.zeros((7, 1), dtype=np.int32)), PERIODIC),
    ("pbc None", dict(pbc=None), "pbc defaults to (1,1,1); omit it instead of passing None"),
    ("pbc of 2", dict(pbc=(1, 1)), "pbc must contain 3 values"),
    ("pbc (3, 1) accepted shape, bad flag", dict(pbc=np.array([[1], [1], [0]])), PERIODIC),
    ("types 2-D", dict(types=np.zeros((7, 1), dtype=np.int32)), "types must be a 1D int32 array"),
    ("positions (N, 4)", dict(positions=np.zeros((7, 4))), "positions must have shape (natoms, 3)"),
    ("box of 8", dict(box=np.ones(8)), "box must have shape (9,): " + CONVENTION),
    ("box (9, 1)", dict(box=np.ones((9, 1))), "box must have shape (9,): " + CONVENTION),
    ("atom counts differ", dict(types=np.zeros(6, dtype=np.int32)), "types and positions atom counts differ"),
]


@pytest.mark.parametrize("changes, message", [c[1:] for c in FIND_FORCE_CASES], ids=[c[0] for c in FIND_FORCE_CASES])
def test_find_force_refusals(model, changes, message):
    base = _valid(atoms=(7,))
    args = dict(types=base["types"], positions=base["positions"], box=base["boxes"][0])
    args.update(changes)
    with pytest.raises(ValueError) as error:
        model.find_force(**args)
    assert str(error.value) == message


def test_find_force_accepts_a_box_row_and_any_flag_shape_of_the_right_size(model):
    base = _valid(atoms=(7,))
    reference = model.find_force(base["types"], base["positions"], base["boxes"][0])
    got = model.find_force(base["types"], base["positions"], base["boxes"][0].reshape(1, 9),
                           pbc=np.ones((3, 1), dtype=bool))
    assert got[0] == pytest.approx(reference[0], rel=1e-6, abs=1e-6)
