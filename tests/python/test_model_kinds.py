"""Spin and charge models through the module: the module's own kind refusals
stand where the C interface's kind rules stand (after the shapes, the
structure count and pbc, before the record) and carry their status (2,
RuntimeError "unsupported: ..."); this build evaluates both kinds, and
calculate_spin's forces and magnetic forces are the energy's gradients."""

import numpy as np
import pytest

import quorvel_gpu
from conftest import random_structure, sheared_box

BATCH_ONLY_ENTRY_FAILURES = "unsupported"
NO_SPINS = "unsupported: spin input requires a spin NEP model; this model takes no spins"
NOT_CALCULATE = "unsupported: charge models require calculate_charge() to return charge and BEC"
PERIODIC = "unsupported: Quorvel supports fully periodic structures only"


def _spoiled_positions(batch):
    positions = batch.positions.copy()
    positions[5, 0] = np.nan
    return positions


def _kind_rule_cases(batch, spins):
    """(arguments, expected exception, start of its text) for a method with a
    kind rule: the rule after shapes and pbc, before the record."""
    types, boxes, counts = np.zeros_like(batch.types), batch.boxes, batch.atom_counts
    extra = (spins,) if spins is not None else ()
    return [
        ((types, boxes, batch.positions) + extra + (counts,), {}, RuntimeError, None),
        ((types, boxes, _spoiled_positions(batch)) + extra + (counts,), {}, RuntimeError, None),
        ((types + 7, boxes, batch.positions) + extra + (counts + 1,), {}, RuntimeError, None),
        ((types, boxes, batch.positions) + extra + (counts,), {"pbc": (0, 0, 0)}, RuntimeError, PERIODIC),
        ((types, boxes, batch.positions[:, :2]) + extra + (counts,), {"pbc": (0, 0, 0)}, ValueError,
         "invalid argument: positions must have shape (natoms, 3)"),
    ]


@pytest.fixture
def charge_model(charge_path):
    with quorvel_gpu.load_model("cuda", charge_path) as m:
        yield m


@pytest.fixture
def spin_model(spin_path):
    with quorvel_gpu.load_model("cuda", spin_path) as m:
        yield m


def _spins(batch):
    rng = np.random.default_rng(3)
    return rng.normal(size=(len(batch.types), 3))


def test_calculate_refuses_charge_models_where_the_entry_checks_the_kind(charge_model, batch):
    for args, keywords, exception, start in _kind_rule_cases(batch, None):
        with pytest.raises(exception) as error:
            charge_model.calculate(*args, **keywords)
        assert str(error.value).startswith(start) if start else str(error.value) == NOT_CALCULATE


def test_calculate_charge_runs(charge_model, batch):
    # This build evaluates charge models: the batch-force bit is set and the
    # charge entry returns numbers.
    info = charge_model.model_info()
    assert info["model_type"] == "charge"
    assert info["capabilities"] & 0x1
    energies, forces, virials, charges, bec = charge_model.calculate_charge(*batch.args())
    n = len(batch.types)
    assert (energies.shape, forces.shape, virials.shape, charges.shape, bec.shape) == (
        (n,), (n, 3), (n, 9), (n,), (n, 9))
    for array in (energies, forces, virials, charges, bec):
        assert np.all(np.isfinite(array))
    assert np.any(charges != 0.0) and np.any(forces != 0.0)


def test_find_force_refuses_charge_models_through_the_entry(charge_model, batch):
    with pytest.raises(RuntimeError) as error:
        charge_model.find_force(batch.types[:12], batch.positions[:12], batch.boxes[0])
    assert str(error.value) == "unsupported: charge models require qvl_find_charge_batch"


def test_descriptors_of_a_version_4_charge_model(charge_model, batch):
    info = charge_model.model_info()
    assert info["capabilities"] & 0x40
    values = charge_model.descriptors(*batch.args())
    assert values.shape == (len(batch.types), info["descriptor_dim"])
    assert np.all(np.isfinite(values))


def test_spin_methods_refuse_models_without_spin_where_the_entries_check_the_kind(model, charge_model, batch):
    for m in (model, charge_model):
        for method in ("calculate_spin", "descriptors_spin"):
            for args, keywords, exception, start in _kind_rule_cases(batch, _spins(batch)):
                with pytest.raises(exception) as error:
                    getattr(m, method)(*args, **keywords)
                assert str(error.value).startswith(start) if start else str(error.value) == NO_SPINS


def test_spin_model_checks_its_spin_array_after_the_batch(spin_model, batch):
    types = np.zeros_like(batch.types)
    for spins, shape in ((np.zeros((37, 4)), "shape (37, 4)"), (np.zeros(37), "shape (37,)"),
                         (np.zeros((38, 3)), "shape (38, 3)")):
        with pytest.raises(ValueError) as error:
            spin_model.calculate_spin(types, batch.boxes, batch.positions, spins, batch.atom_counts)
        assert str(error.value) == "invalid argument: spins must have shape (natoms, 3) = (37, 3), got " + shape
    # The spin array's shape is the module's to check, as the batch's shapes
    # are: a bad batch shape comes first, then the spin shape, then pbc and
    # the record (the C entry's).
    with pytest.raises(ValueError) as error:
        spin_model.calculate_spin(types, batch.boxes[:, :8], batch.positions, np.zeros(3), batch.atom_counts)
    assert str(error.value).startswith("invalid argument: boxes must have shape")
    with pytest.raises(ValueError) as error:
        spin_model.calculate_spin(types, batch.boxes, batch.positions, np.zeros(3), batch.atom_counts + [1, 0, 0],
                                  pbc=(0, 0, 0))
    assert str(error.value).startswith("invalid argument: spins must have shape")


def test_spin_model_runs(spin_model, batch):
    # This build evaluates spin models: the force and spin-force bits are set
    # and calculate_spin returns numbers.
    info = spin_model.model_info()
    assert info["model_type"] == "spin"
    assert info["capabilities"] & 0x8 and info["capabilities"] & 0x80 and info["capabilities"] & 0x1
    types = np.zeros_like(batch.types)
    energies, forces, virials, mforces = spin_model.calculate_spin(types, batch.boxes, batch.positions,
                                                                   _spins(batch), batch.atom_counts)
    n = len(types)
    assert (energies.shape, forces.shape, virials.shape, mforces.shape) == ((n,), (n, 3), (n, 9), (n, 3))
    for array in (energies, forces, virials, mforces):
        assert np.all(np.isfinite(array))
    assert np.any(mforces != 0.0)
    # Without spins the batch is incomplete for a spin model.
    with pytest.raises(ValueError, match="^invalid argument"):
        spin_model.calculate(types, batch.boxes, batch.positions, batch.atom_counts)


def _clear_of_cutoffs(positions, box, atom, cutoffs, margin):
    """True when no distance from `atom` to any periodic image of any atom
    lies within `margin` of a cutoff."""
    for image in np.ndindex(5, 5, 5):
        shift = box @ (np.array(image) - 2)
        d = np.linalg.norm(positions + shift - positions[atom], axis=1)
        if any(np.any(np.abs(d - c) <= margin) for c in cutoffs):
            return False
    return True


def test_calculate_spin_forces_and_magnetic_forces_are_minus_the_energy_gradient(spin_model):
    """Fourth-order central differences of the summed per-atom energies with
    h = 1e-2: the single-precision rounding noise of the energy (a few 1e-7
    eV) becomes some 4e-5 in the derivative (times 18 / (12 h)), the
    truncation error stays near 1e-8, hence 1e-4 (1 + |F|). Atoms whose pair
    distances come within the stencil of a cutoff are left out: the cosine
    cutoff function has a jump in its second derivative there."""
    rng = np.random.default_rng(19)
    box = sheared_box(7.2, 0.6)
    types, positions = random_structure(rng, 20, box, types=1, min_distance=1.9)
    spins = rng.normal(size=(20, 3))
    counts = np.array([20], dtype=np.int32)
    h = 1e-2

    def energy(p, s):
        return spin_model.calculate_spin(types, box.reshape(1, 9), p, s, counts)[0].sum()

    def five_point(move):
        values = [energy(*move(step)) for step in (-2 * h, -h, h, 2 * h)]
        return (values[0] - 8 * values[1] + 8 * values[2] - values[3]) / (12 * h)

    _, forces, _, mforces = spin_model.calculate_spin(types, box.reshape(1, 9), positions, spins, counts)
    atoms = [a for a in range(20) if _clear_of_cutoffs(positions, box, a, (5.0, 4.0), 2.5 * h)][:2]
    assert len(atoms) == 2
    largest = 0.0
    for atom in atoms:
        for k in range(3):
            def moved_position(step):
                p = positions.copy()
                p[atom, k] += step
                return p, spins

            def moved_spin(step):
                s = spins.copy()
                s[atom, k] += step
                return positions, s

            force = -five_point(moved_position)
            mforce = -five_point(moved_spin)
            assert abs(forces[atom, k] - force) <= 1e-4 * (1 + abs(force)), (atom, k, forces[atom, k], force)
            assert abs(mforces[atom, k] - mforce) <= 1e-4 * (1 + abs(mforce)), (atom, k, mforces[atom, k], mforce)
            largest = max(largest, abs(force), abs(mforce))
    assert largest > 0.03


def test_descriptors_of_a_spin_model(spin_model, batch):
    types = np.zeros_like(batch.types)
    info = spin_model.model_info()
    if info["capabilities"] & 0x40:
        values = spin_model.descriptors_spin(types, batch.boxes, batch.positions, _spins(batch), batch.atom_counts)
        assert values.shape == (len(types), info["descriptor_dim"])
    else:
        with pytest.raises(RuntimeError, match="^unsupported: the CUDA engine does not evaluate this model"):
            spin_model.descriptors_spin(types, batch.boxes, batch.positions, _spins(batch), batch.atom_counts)
