"""Spin and charge models through the module: the module's own refusals come
before any input check, and what the engine cannot evaluate comes back as its
status."""

import numpy as np
import pytest

import quorvel_gpu

BATCH_ONLY_ENTRY_FAILURES = "unsupported"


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


def test_calculate_refuses_charge_models_before_the_input_checks(charge_model, batch):
    for args in (batch.args(), (np.zeros((2, 2)), 1, 2, 3)):
        with pytest.raises(ValueError) as error:
            charge_model.calculate(*args)
        assert str(error.value) == "charge models require calculate_charge() to return charge and BEC"


def test_calculate_charge_runs_or_reports_the_engine_status(charge_model, batch):
    info = charge_model.model_info()
    assert info["model_type"] == "charge"
    if info["capabilities"] & 0x1:
        energies, forces, virials, charges, bec = charge_model.calculate_charge(*batch.args())
        n = len(batch.types)
        assert (energies.shape, forces.shape, virials.shape, charges.shape, bec.shape) == (
            (n,), (n, 3), (n, 9), (n,), (n, 9))
    else:
        with pytest.raises(RuntimeError) as error:
            charge_model.calculate_charge(*batch.args())
        assert str(error.value) == "unsupported"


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


def test_spin_methods_refuse_models_without_spin_before_the_input_checks(model, charge_model, batch):
    for m in (model, charge_model):
        for method in ("calculate_spin", "descriptors_spin"):
            with pytest.raises(ValueError) as error:
                getattr(m, method)(np.zeros((2, 2)), 1, 2, 3, 4)
            assert str(error.value) == "spin input requires a spin NEP model"


def test_spin_model_checks_its_spin_array_after_the_batch(spin_model, batch):
    types = np.zeros_like(batch.types)
    for spins in (np.zeros((len(types), 4)), np.zeros(len(types)), np.zeros((len(types) + 1, 3))):
        with pytest.raises(ValueError) as error:
            spin_model.calculate_spin(types, batch.boxes, batch.positions, spins, batch.atom_counts)
        assert str(error.value) == "spins must have shape (natoms, 3)"
    # A bad batch is reported before a bad spin array.
    with pytest.raises(ValueError) as error:
        spin_model.calculate_spin(types, batch.boxes, batch.positions, np.zeros(3), batch.atom_counts[:1])
    assert str(error.value) == "sum(atom_counts) must equal len(types)"


def test_spin_model_runs_or_reports_the_engine_status(spin_model, batch):
    info = spin_model.model_info()
    assert info["model_type"] == "spin"
    assert info["capabilities"] & 0x8
    types = np.zeros_like(batch.types)
    spins = _spins(batch)
    if info["capabilities"] & 0x1:
        energies, forces, virials, mforces = spin_model.calculate_spin(types, batch.boxes, batch.positions, spins,
                                                                       batch.atom_counts)
        assert mforces.shape == (len(types), 3)
        # Without spins the batch is incomplete for a spin model.
        with pytest.raises(ValueError, match="^invalid argument"):
            spin_model.calculate(types, batch.boxes, batch.positions, batch.atom_counts)
    else:
        with pytest.raises(RuntimeError) as error:
            spin_model.calculate_spin(types, batch.boxes, batch.positions, spins, batch.atom_counts)
        assert str(error.value) == "unsupported"
        with pytest.raises(RuntimeError) as error:
            spin_model.calculate(types, batch.boxes, batch.positions, batch.atom_counts)
        assert str(error.value) == "unsupported"


def test_descriptors_of_a_spin_model(spin_model, batch):
    types = np.zeros_like(batch.types)
    info = spin_model.model_info()
    if info["capabilities"] & 0x40:
        values = spin_model.descriptors_spin(types, batch.boxes, batch.positions, _spins(batch), batch.atom_counts)
        assert values.shape == (len(types), info["descriptor_dim"])
    else:
        for call in (lambda: spin_model.descriptors_spin(types, batch.boxes, batch.positions, _spins(batch),
                                                         batch.atom_counts),
                     lambda: spin_model.descriptors(1, 2, 3, 4)):
            with pytest.raises(RuntimeError) as error:
                call()
            assert str(error.value) == "descriptors are unsupported by this model"
