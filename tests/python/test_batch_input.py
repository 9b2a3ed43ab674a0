"""Argument checks of the batch methods and of find_force: the first failing
check in their fixed order raises its exception with its message. The
module's own checks (element types, shapes) come first; the atom counts go
to the C entry as they are, which refuses them after the structure count,
periodicity and the model's kind."""

import numpy as np
import pytest

from conftest import shared_box_batch

ARGUMENT = "invalid argument: "
HINT = ("for a molecule or cluster, use a box whose vacuum exceeds the model's cutoff, with pbc on "
        "(ASE: atoms.center(vacuum=cutoff); atoms.pbc = True)")
PERIODIC = "unsupported: Quorvel supports fully periodic structures only (pbc=[1,1,1]); " + HINT
CONVENTION = "row-major, lattice vectors as columns; for an ASE cell pass np.asarray(atoms.cell).T.ravel()"
ORDERS = "the batch methods take (types, boxes, positions, atom_counts), find_force takes (types, positions, box)"


def _valid(atoms=(4, 3)):
    return shared_box_batch(atoms, seed=5)


def _with(**changes):
    args = _valid()
    args.update(changes)
    return args


# Row: id, arguments, exception, text. Refusals that the C interface makes
# are its own, with its status (2 for periodicity, 4 for atoms outside every
# structure); shapes it never sees are status 1.
BATCH_CASES = [
    ("types 2-D", _with(types=np.zeros((7, 1), dtype=np.int32)), ValueError,
     ARGUMENT + "types must be a 1D integer array or list, one model type index per atom; got shape (7, 1)"),
    ("types scalar", _with(types=3), ValueError,
     ARGUMENT + "types must be a 1D integer array or list, one model type index per atom; got a scalar"),
    ("positions (N, 2)", _with(positions=np.zeros((7, 2))), ValueError,
     ARGUMENT + "positions must have shape (natoms, 3), got shape (7, 2); " + ORDERS),
    ("a box in the place of positions", _with(positions=np.zeros(9)), ValueError,
     ARGUMENT + "positions must have shape (natoms, 3), got shape (9,); " + ORDERS),
    ("atom_counts 2-D", _with(atom_counts=np.array([[4, 3]], dtype=np.int32)), ValueError,
     ARGUMENT + "atom_counts must be a 1D integer array or list, one atom count per structure (e.g. [len(atoms)] "
     "for one structure); got shape (1, 2)"),
    ("atom_counts scalar", _with(atom_counts=7, boxes=np.zeros(9)), ValueError,
     ARGUMENT + "atom_counts must be a 1D integer array or list, one atom count per structure (e.g. [len(atoms)] "
     "for one structure); got a scalar"),
    ("lengths differ before counts and boxes",
     _with(positions=np.zeros((5, 3)), types=np.zeros(4, dtype=np.int32), atom_counts=np.array([0, 0]),
           boxes=np.zeros(2)),
     ValueError, ARGUMENT + "types and positions atom counts differ (4 and 5)"),
    ("no atoms", _with(types=np.zeros(0, dtype=np.int32), positions=np.zeros((0, 3))), ValueError,
     ARGUMENT + "batch atom_count must be positive (got 0)"),
    ("no atoms as empty lists", _with(types=[], positions=np.zeros((0, 3))), ValueError,
     ARGUMENT + "batch atom_count must be positive (got 0)"),
    ("no structures", _with(atom_counts=np.zeros(0, dtype=np.int32), boxes=np.zeros(9)), ValueError,
     ARGUMENT + "batch structure_count must be positive (got 0)"),
    ("no structures before pbc", _with(atom_counts=[], boxes=np.zeros(9), pbc=(0, 0, 0)), ValueError,
     ARGUMENT + "batch structure_count must be positive (got 0)"),
    ("zero count with matching sum", _with(atom_counts=np.array([4, 0, 3], dtype=np.int32), boxes=np.zeros((3, 9))),
     ValueError, ARGUMENT + "structure 1 atom count must be positive (got 0)"),
    ("negative count", _with(atom_counts=np.array([-1, 8], dtype=np.int32)), ValueError,
     ARGUMENT + "structure 0 atom count must be positive (got -1)"),
    ("sum too small", _with(atom_counts=np.array([2, 2], dtype=np.int32)), RuntimeError,
     "runtime error: batch atom is not covered by any structure: batch atom 4 of 7"),
    ("sum too large", _with(atom_counts=np.array([4, 4], dtype=np.int32)), ValueError,
     ARGUMENT + "structure 1 atom range (offset 4, count 4) ends beyond the batch's 7 atoms"),
    ("sum wraps in 32 bits to the atoms", _with(atom_counts=np.array([2**31 - 1, 2**31 - 1, 9], dtype=np.int32),
                                                boxes=np.zeros((3, 9))),
     ValueError, ARGUMENT + "structure 0 atom range (offset 0, count 2147483647) ends beyond the batch's 7 atoms"),
    ("offsets beyond 32 bits", _with(atom_counts=np.array([3, 2**31 - 1, 2**31 - 1, 4], dtype=np.int32),
                                     boxes=np.zeros(9)),
     ValueError, ARGUMENT + "structure 1 atom range (offset 3, count 2147483647) ends beyond the batch's 7 atoms"),
    ("counts after pbc", _with(atom_counts=np.array([4, 4], dtype=np.int32), pbc=(1, 0, 1)), RuntimeError, PERIODIC),
    ("(3, 3) box", _with(boxes=np.eye(3)), ValueError,
     ARGUMENT + "boxes must have shape (9,) or (nstructures, 9), got shape (3, 3); " + CONVENTION),
    ("one row for two structures", _with(boxes=np.zeros((1, 9))), ValueError,
     ARGUMENT + "boxes must have shape (9,) or (nstructures, 9): 1 box for 2 structures; " + CONVENTION),
    ("three rows for two structures", _with(boxes=np.zeros((3, 9))), ValueError,
     ARGUMENT + "boxes must have shape (9,) or (nstructures, 9): 3 boxes for 2 structures; " + CONVENTION),
    ("two rows for one structure", _with(atom_counts=[7], boxes=np.zeros((2, 9))), ValueError,
     ARGUMENT + "boxes must have shape (9,) or (nstructures, 9): 2 boxes for 1 structure; " + CONVENTION),
    ("boxes before pbc=None", _with(boxes=np.zeros(8), pbc=None), ValueError,
     ARGUMENT + "boxes must have shape (9,) or (nstructures, 9), got shape (8,); " + CONVENTION),
    ("pbc None", _with(pbc=None), ValueError, ARGUMENT + "pbc defaults to (1,1,1); omit it instead of passing None"),
    ("pbc (1, 3) for two structures", _with(pbc=np.ones((1, 3), dtype=np.int32)), ValueError,
     ARGUMENT + "pbc must have shape (3,) or (nstructures, 3), got shape (1, 3)"),
    ("pbc of 4", _with(pbc=(1, 1, 1, 1)), ValueError,
     ARGUMENT + "pbc must have shape (3,) or (nstructures, 3), got shape (4,)"),
    ("pbc not periodic", _with(pbc=(1, 1, 0)), RuntimeError, PERIODIC),
    ("ASE molecule: pbc off", _with(pbc=(False, False, False), boxes=np.zeros(9)), RuntimeError, PERIODIC),
    ("one structure not periodic", _with(pbc=[[1, 1, 1], [1, 2, 1]]), RuntimeError, PERIODIC),
    ("pbc 0.5 is no flag", _with(pbc=(1, 1, 0.5)), ValueError, ARGUMENT + "pbc must be an integer array, not float64"),
]


@pytest.mark.parametrize("args, exception, message", [c[1:] for c in BATCH_CASES], ids=[c[0] for c in BATCH_CASES])
def test_batch_refusals(model, args, exception, message):
    with pytest.raises(Exception) as error:
        model.calculate(**args)
    assert type(error.value) is exception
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
    ("types shape before pbc", dict(pbc=(0, 1, 1), types=np.zeros((7, 1), dtype=np.int32)), ValueError,
     ARGUMENT + "types must be a 1D integer array or list, one model type index per atom; got shape (7, 1)"),
    ("pbc before the record", dict(pbc=(0, 1, 1), positions=np.full((7, 3), np.nan)), RuntimeError, PERIODIC),
    ("pbc None", dict(pbc=None), ValueError, ARGUMENT + "pbc defaults to (1,1,1); omit it instead of passing None"),
    ("pbc of 2", dict(pbc=(1, 1)), ValueError, ARGUMENT + "pbc must contain 3 values"),
    ("pbc (3, 1) accepted shape, bad flag", dict(pbc=np.array([[1], [1], [0]])), RuntimeError, PERIODIC),
    ("types 2-D", dict(types=np.zeros((7, 1), dtype=np.int32)), ValueError,
     ARGUMENT + "types must be a 1D integer array or list, one model type index per atom; got shape (7, 1)"),
    ("positions (N, 4)", dict(positions=np.zeros((7, 4))), ValueError,
     ARGUMENT + "positions must have shape (natoms, 3), got shape (7, 4); " + ORDERS),
    ("box of 8", dict(box=np.ones(8)), ValueError,
     ARGUMENT + "box must have shape (9,), got shape (8,); " + CONVENTION),
    ("box (9, 1)", dict(box=np.ones((9, 1))), ValueError,
     ARGUMENT + "box must have shape (9,), got shape (9, 1); " + CONVENTION),
    ("atom counts differ", dict(types=np.zeros(6, dtype=np.int32)), ValueError,
     ARGUMENT + "types and positions atom counts differ (6 and 7)"),
]


@pytest.mark.parametrize("changes, exception, message", [c[1:] for c in FIND_FORCE_CASES],
                         ids=[c[0] for c in FIND_FORCE_CASES])
def test_find_force_refusals(model, changes, exception, message):
    base = _valid(atoms=(7,))
    args = dict(types=base["types"], positions=base["positions"], box=base["boxes"][0])
    args.update(changes)
    with pytest.raises(Exception) as error:
        model.find_force(**args)
    assert type(error.value) is exception
    assert str(error.value) == message


def test_arguments_in_the_order_of_the_other_method_are_refused_naming_both_orders(model):
    base = _valid(atoms=(7,))
    types, positions, box = base["types"], base["positions"], base["boxes"][0]
    # find_force's order given to calculate, and calculate's to find_force.
    for call in (lambda: model.calculate(types, positions, box, [7]), lambda: model.find_force(types, box, positions)):
        with pytest.raises(ValueError) as error:
            call()
        assert str(error.value).startswith(ARGUMENT + "positions must have shape (natoms, 3), got shape (")
        assert str(error.value).endswith(ORDERS)


def test_find_force_accepts_a_box_row_and_any_flag_shape_of_the_right_size(model):
    base = _valid(atoms=(7,))
    reference = model.find_force(base["types"], base["positions"], base["boxes"][0])
    got = model.find_force(base["types"], base["positions"], base["boxes"][0].reshape(1, 9),
                           pbc=np.ones((3, 1), dtype=bool))
    assert got[0] == pytest.approx(reference[0], rel=1e-6, abs=1e-6)
