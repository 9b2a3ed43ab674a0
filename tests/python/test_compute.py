"""Energies, forces and virials of ordinary and ZBL models through the module,
against the exported batch entry of the same library, against finite
differences of the energy, and across the module's own input forms."""

import numpy as np
import pytest

import quorvel_gpu
from conftest import Batch, random_structure, sheared_box, write_model

# Two evaluations of one batch differ only in the order of single-precision
# accumulations on the device.
SAME_PATH = dict(rtol=1e-6, atol=1e-6)


@pytest.fixture(params=["ordinary_path", "zbl_path", "nep5_path"])
def any_model_path(request):
    return request.getfixturevalue(request.param)


def test_calculate_matches_the_batch_entry(any_model_path, batch, c_interface):
    reference = c_interface.find_force(any_model_path, batch)
    with quorvel_gpu.load_model("cuda", any_model_path) as m:
        energies, forces, virials = m.calculate(*batch.args())
    types = batch.types
    assert energies.shape == (len(types),) and forces.shape == (len(types), 3) and virials.shape == (len(types), 9)
    for array in (energies, forces, virials):
        assert array.dtype == np.float64 and array.flags.c_contiguous
    np.testing.assert_allclose(energies, reference["per_atom_potentials"], **SAME_PATH)
    np.testing.assert_allclose(forces, reference["forces"], **SAME_PATH)
    np.testing.assert_allclose(virials, reference["per_atom_virials"], **SAME_PATH)
    # The per-atom values add up to the entry's structure totals.
    offsets = np.concatenate([[0], np.cumsum(batch.atom_counts)])
    for s in range(len(batch.atom_counts)):
        atoms = slice(offsets[s], offsets[s + 1])
        np.testing.assert_allclose(energies[atoms].sum(), reference["structure_energies"][s], rtol=1e-6, atol=1e-6)
        np.testing.assert_allclose(virials[atoms].sum(axis=0), reference["structure_virials"][s], atol=1e-5)


def test_zbl_pairs_inside_the_inner_cutoff_are_repulsive(zbl_path, ordinary_path):
    """Two atoms 1.2 apart along x in a large cell: the ZBL model's pair force
    pushes them apart far more strongly than the same network alone would."""
    box = np.diag([12.0, 12.0, 12.0]).ravel()
    positions = np.array([[3.0, 3.0, 3.0], [4.2, 3.0, 3.0]])
    types = np.array([0, 1], dtype=np.int32)
    with quorvel_gpu.load_model("cuda", zbl_path) as m:
        _, forces, _ = m.find_force(types, positions, box)
    assert forces[0, 0] < -1.0 and forces[1, 0] > 1.0
    np.testing.assert_allclose(forces[0], -forces[1], atol=1e-6)


def total_energy(m, types, positions, box):
    return m.find_force(types, positions, box.ravel())[0]


@pytest.mark.parametrize("path_fixture", ["ordinary_path", "zbl_path"])
def test_forces_are_minus_the_energy_gradient(request, path_fixture):
    path = request.getfixturevalue(path_fixture)
    rng = np.random.default_rng(7)
    box = sheared_box(7.2, 0.6)
    types, positions = random_structure(rng, 10, box, min_distance=1.5)
    h = 2e-3
    with quorvel_gpu.load_model("cuda", path) as m:
        _, forces, _ = m.find_force(types, positions, box.ravel())
        for atom in (0, 3, 7):
            for k in range(3):
                plus, minus = positions.copy(), positions.copy()
                plus[atom, k] += h
                minus[atom, k] -= h
                derivative = (total_energy(m, types, plus, box) - total_energy(m, types, minus, box)) / (2 * h)
                # Central difference of single-precision energies.
                assert abs(-derivative - forces[atom, k]) <= 2e-3 * (1 + abs(forces[atom, k]))


def test_virial_is_the_strain_derivative_of_the_energy(ordinary_path):
    """W = -dE/d(strain) for a homogeneous deformation of cell and atoms."""
    rng = np.random.default_rng(8)
    box = sheared_box(7.4, 0.4)
    types, positions = random_structure(rng, 10, box)
    h = 1e-4
    with quorvel_gpu.load_model("cuda", ordinary_path) as m:
        _, _, virial = m.find_force(types, positions, box.ravel())
        for a, b in ((0, 0), (1, 2), (2, 1)):
            energies = []
            for sign in (1, -1):
                strain = np.eye(3)
                strain[a, b] += sign * h
                energies.append(total_energy(m, types, positions @ strain.T, strain @ box))
            derivative = (energies[0] - energies[1]) / (2 * h)
            assert abs(-derivative - virial[3 * a + b]) <= 2e-3 * (1 + abs(virial[3 * a + b]))


def test_stress_and_pressure_in_ase_conventions_follow_from_the_virial(ordinary_path):
    """The help's conversions: ASE's stress sigma = -W / V is (1/V) dE/d(strain)
    for a symmetric strain, and the pressure trace(W) / (3 V) is -dE/dV under
    a uniform scaling. Central differences with strain steps of 1e-3 (atoms
    move by up to some 1e-2 A, far above the single-precision noise)."""
    rng = np.random.default_rng(31)
    box = sheared_box(7.4, 0.4)
    types, positions = random_structure(rng, 12, box)
    volume = abs(np.linalg.det(box))
    h = 1e-3
    with quorvel_gpu.load_model("cuda", ordinary_path) as m:
        _, _, virial = m.find_force(types, positions, box.ravel())
        W = virial.reshape(3, 3)
        stress = -W / volume

        def strained_energy(strain):
            deformation = np.eye(3) + strain
            return total_energy(m, types, positions @ deformation.T, deformation @ box)

        for a, b in ((0, 0), (1, 1), (0, 1), (1, 2)):
            strain = np.zeros((3, 3))
            strain[a, b] = strain[b, a] = h / 2 if a != b else h
            derivative = (strained_energy(strain) - strained_energy(-strain)) / (2 * h)
            expected = (stress[a, b] + stress[b, a]) / 2 if a != b else stress[a, a]
            assert abs(derivative / volume - expected) <= 2e-3 * (1e-2 + abs(expected)), (a, b)
        # Uniform scaling by (1 + s): V(s) = V (1 + s)^3.
        energies = [strained_energy(sign * h * np.eye(3)) for sign in (1, -1)]
        d_energy_d_volume = (energies[0] - energies[1]) / (2 * h) / (3 * volume)
        pressure = np.trace(W) / (3 * volume)
        assert abs(-d_energy_d_volume - pressure) <= 2e-3 * (1e-2 + abs(pressure))
        assert abs(pressure) > 1e-4


def test_find_force_is_the_sum_of_calculate(model, batch):
    types, positions, box = batch.types[:12], batch.positions[:12], batch.boxes[0]
    energy, forces, virial = model.find_force(types, positions, box)
    energies, per_atom_forces, virials = model.calculate(types, box, positions, np.array([12], dtype=np.int32))
    assert type(energy) is float
    assert virial.shape == (9,) and forces.shape == (12, 3)
    assert energy == pytest.approx(energies.sum(), rel=1e-6, abs=1e-6)
    np.testing.assert_allclose(forces, per_atom_forces, **SAME_PATH)
    np.testing.assert_allclose(virial, virials.sum(axis=0), atol=1e-5)
    # A (1, 9) box is the same nine values, as calculate takes them.
    energy_row, forces_row, virial_row = model.find_force(types, positions, box.reshape(1, 9))
    assert energy_row == pytest.approx(energy, rel=1e-6, abs=1e-6)
    np.testing.assert_allclose(forces_row, forces, **SAME_PATH)
    np.testing.assert_allclose(virial_row, virial, **SAME_PATH)


def test_structures_of_a_batch_are_independent(model, batch):
    """Each structure of a batch gives what it gives alone."""
    energies, forces, _ = model.calculate(*batch.args())
    offsets = np.concatenate([[0], np.cumsum(batch.atom_counts)])
    for s in range(len(batch.atom_counts)):
        atoms = slice(offsets[s], offsets[s + 1])
        alone = model.calculate(batch.types[atoms], batch.boxes[s], batch.positions[atoms],
                                batch.atom_counts[s:s + 1])
        np.testing.assert_allclose(alone[0], energies[atoms], **SAME_PATH)
        np.testing.assert_allclose(alone[1], forces[atoms], **SAME_PATH)


def test_one_box_serves_every_structure(model):
    rng = np.random.default_rng(9)
    box = sheared_box(7.3, 0.2)
    parts = [random_structure(rng, n, box) for n in (6, 8, 7)]
    types = np.concatenate([p[0] for p in parts])
    positions = np.concatenate([p[1] for p in parts])
    counts = np.array([6, 8, 7], dtype=np.int32)
    shared = model.calculate(types, box.reshape(9), positions, counts)
    repeated = model.calculate(types, np.tile(box.reshape(9), (3, 1)), positions, counts,
                               pbc=np.ones((3, 3), dtype=np.int32))
    for a, b in zip(shared, repeated):
        np.testing.assert_allclose(a, b, **SAME_PATH)


def test_converted_inputs_give_the_results_of_conforming_ones(model, batch):
    """Lists, integers of any width, other float types, byte orders,
    column-major and strided arrays are converted with the same result."""
    expected = model.calculate(*batch.args())
    fortran_positions = np.asfortranarray(batch.positions)
    strided = np.zeros((len(batch.types), 6))
    strided[:, ::2] = batch.positions
    variants = [
        (batch.types.tolist(), batch.boxes.tolist(), batch.positions.tolist(), batch.atom_counts.tolist()),
        (batch.types.astype(np.int64), batch.boxes.astype(np.float32).astype(np.float64), fortran_positions,
         batch.atom_counts.astype(np.uint8)),
        (batch.types.astype(np.int8), batch.boxes, strided[:, ::2], batch.atom_counts.astype(np.uint64)),
        (batch.types.astype(">i4"), batch.boxes.astype(">f8"), batch.positions.astype(">f8"),
         np.broadcast_to(batch.atom_counts, batch.atom_counts.shape)),
        (batch.types.astype(np.uint32), batch.boxes.tolist(), tuple(map(tuple, batch.positions)),
         batch.atom_counts.astype(np.int16)),
    ]
    assert not strided[:, ::2].flags.c_contiguous
    for types, boxes, positions, counts in variants:
        got = model.calculate(types, boxes, positions, counts)
        for a, b in zip(got, expected):
            np.testing.assert_allclose(a, b, **SAME_PATH)
    # pbc given as a list, as booleans (ASE's atoms.pbc) or as any integers.
    for pbc in ([1, 1, 1], (True, True, True), np.ones(3, dtype=bool), np.ones(3, dtype=np.uint64)):
        got = model.calculate(*batch.args(), pbc=pbc)
        np.testing.assert_allclose(got[1], expected[1], **SAME_PATH)
    # float32 positions give what their float64 values give.
    single = batch.positions.astype(np.float32)
    got = model.calculate(batch.types, batch.boxes, single, batch.atom_counts)
    again = model.calculate(batch.types, batch.boxes, single.astype(np.float64), batch.atom_counts)
    for a, b in zip(got, again):
        np.testing.assert_allclose(a, b, **SAME_PATH)
    # find_force converts its arguments the same way.
    count = batch.atom_counts[0]
    box = batch.boxes[0].astype(np.float32)
    expected = model.find_force(batch.types[:count], batch.positions[:count], box.astype(np.float64))
    got = model.find_force(batch.types[:count].tolist(), strided[:count, ::2], box, pbc=np.ones(3, dtype=bool))
    assert got[0] == pytest.approx(expected[0], rel=1e-6, abs=1e-6)
    np.testing.assert_allclose(got[1], expected[1], **SAME_PATH)


def test_conforming_inputs_are_not_modified(model, batch):
    args = [a.copy() for a in batch.args()]
    model.calculate(*args)
    for a, b in zip(args, batch.args()):
        np.testing.assert_array_equal(a, b)


def test_keyword_arguments_and_defaults(model, batch):
    by_position = model.calculate(*batch.args())
    by_keyword = model.calculate(atom_counts=batch.atom_counts, positions=batch.positions, boxes=batch.boxes,
                                 types=batch.types, pbc=(1, 1, 1))
    for a, b in zip(by_position, by_keyword):
        np.testing.assert_allclose(a, b, **SAME_PATH)
    energy, _, _ = model.find_force(types=batch.types[:12], positions=batch.positions[:12], box=batch.boxes[0])
    assert energy == pytest.approx(by_position[0][:12].sum(), rel=1e-6, abs=1e-6)


def test_descriptors_match_the_descriptor_entry(ordinary_path, batch, c_interface):
    with quorvel_gpu.load_model("cuda", ordinary_path) as m:
        dimension = m.model_info()["descriptor_dim"]
        values = m.descriptors(*batch.args())
    assert values.shape == (len(batch.types), dimension)
    np.testing.assert_allclose(values, c_interface.descriptors(ordinary_path, batch, dimension), **SAME_PATH)


@pytest.mark.parametrize("method, text", [
    ("dipoles", "unsupported: dipoles require a dipole NEP model; the CUDA engine computes no dipoles (it refuses "
                "dipole models at load)"),
    ("polarizabilities", "unsupported: polarizabilities require a polarizability NEP model; the CUDA engine computes "
                         "no polarizabilities (it refuses polarizability models at load)"),
    ("calculate_charge", "unsupported: calculate_charge requires a charge NEP model"),
])
def test_operations_an_ordinary_model_does_not_offer(model, batch, method, text):
    with pytest.raises(RuntimeError) as error:
        getattr(model, method)(*batch.args())
    assert str(error.value) == text


@pytest.mark.parametrize("method", ["calculate_dftd3", "calculate_with_dftd3"])
def test_dftd3_is_refused_by_the_cuda_engine(model, batch, method):
    with pytest.raises(RuntimeError) as error:
        getattr(model, method)(*batch.args(), "pbe", 12.0, 6.0)
    assert str(error.value).startswith("unsupported")
    with pytest.raises(RuntimeError):
        getattr(model, method)(*batch.args(), functional="pbe", cutoff=12.0, cutoff_cn=6.0, pbc=(1, 1, 1))


def test_prediction_with_descriptors_is_refused(model, batch):
    with pytest.raises(RuntimeError) as error:
        model.calculate_with_descriptors(*batch.args())
    assert str(error.value) == "unsupported: prediction with descriptors is unsupported by this model/backend"


MOLECULE_HINT = ("for a molecule or cluster, use a box whose vacuum exceeds the model's cutoff, with pbc on "
                 "(ASE: atoms.center(vacuum=cutoff); atoms.pbc = True)")


def test_engine_failures_become_exceptions_with_the_last_error(model, batch):
    types = batch.types.copy()
    types[3] = 7
    with pytest.raises(ValueError) as error:
        model.calculate(types, batch.boxes, batch.positions, batch.atom_counts)
    assert str(error.value) == ("invalid argument: atom type index is outside the model type range: structure 0, "
                                "batch atom 3 has type 7, the model has types 0 to 1")
    flat = np.zeros(9)
    flat[0] = flat[4] = 5.0
    with pytest.raises(RuntimeError) as error:
        model.calculate(batch.types[:12], flat, batch.positions[:12], np.array([12], dtype=np.int32))
    assert str(error.value) == ("runtime error: singular simulation box: structure 0 (|det| <= 1e-12 or an inverse "
                                "that is not finite); " + MOLECULE_HINT)
    # An ASE molecule: no cell (and pbc off, which test_batch_input covers).
    with pytest.raises(RuntimeError) as error:
        model.find_force(batch.types[:12], batch.positions[:12], np.zeros(9))
    assert str(error.value) == ("runtime error: singular simulation box: structure 0 (|det| <= 1e-12 or an inverse "
                                "that is not finite); " + MOLECULE_HINT)
    # find_force with no atoms passes the module's checks; the entry refuses.
    with pytest.raises(ValueError) as error:
        model.find_force(np.zeros(0, dtype=np.int32), np.zeros((0, 3)), (np.eye(3) * 5).ravel())
    assert str(error.value) == "invalid argument: batch atom_count must be positive (got 0)"
    # The model stays usable after a failure.
    assert model.calculate(*batch.args())[0].shape == (len(batch.types),)


def _skewed(box, k):
    """The same lattice with its second vector written as a2 + k a1."""
    out = np.array(box, dtype=np.float64).reshape(3, 3).copy()
    out[:, 1] += k * out[:, 0]
    return out


@pytest.mark.parametrize("k", [1.0, 3.0, 10.0])
def test_skewed_cells_give_the_results_of_the_plain_cells(request, k):
    """A thick lattice written in a basis that is thin as written (a2 + k a1),
    alone and with a thin cell in the same batch, gives the plain cells'
    results through every batch method (single-precision sums in other
    neighbour orders: 2e-5 eV per atom, 1e-5 relative to 1 + |value|)."""
    rng = np.random.default_rng(77)
    thick_box = np.diag([10.6, 10.8, 10.5])
    thin_box = sheared_box(6.0, 0.3)
    thick = random_structure(rng, 30, thick_box, min_distance=1.9)
    thin = random_structure(rng, 5, thin_box, min_distance=1.9)
    cases = [([(thick, thick_box)], [(thick, _skewed(thick_box, k))]),
             ([(thick, thick_box), (thin, thin_box)], [(thick, _skewed(thick_box, k)), (thin, thin_box)])]
    methods = [("ordinary_path", "calculate"), ("charge_path", "calculate_charge"), ("spin_path", "calculate_spin"),
               ("ordinary_path", "descriptors"), ("spin_path", "descriptors_spin")]
    for plain, skewed in cases:
        results = []
        for structures in (plain, skewed):
            b = Batch([(types, positions, box) for (types, positions), box in structures])
            results.append(b)
        for fixture, method in methods:
            with quorvel_gpu.load_model("cuda", request.getfixturevalue(fixture)) as m:
                outputs = []
                for b in results:
                    types = b.types if "spin" not in fixture else np.zeros_like(b.types)
                    if method.endswith("_spin"):
                        spins = np.tile([0.3, -0.4, 0.5], (len(types), 1))
                        outputs.append(getattr(m, method)(types, b.boxes, b.positions, spins, b.atom_counts))
                    else:
                        outputs.append(getattr(m, method)(types, b.boxes, b.positions, b.atom_counts))
                expected, got = outputs
                if method.startswith("descriptors"):
                    np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-5, err_msg=method)
                    continue
                np.testing.assert_allclose(got[0], expected[0], rtol=4e-6, atol=2e-5 * len(b.types), err_msg=method)
                for g, e in zip(got[1:], expected[1:]):
                    np.testing.assert_allclose(g, e, rtol=1e-5, atol=1e-5, err_msg=method)


def test_a_structure_denser_than_the_neighbour_lists_is_refused_with_the_remedy(model_dir):
    """Eight atoms within 2.6 A of each other in a thick cell: seven
    neighbours each, for lists that the model sizes to 5 (1.25 x 4)."""
    path = write_model(model_dir, "nep4_few_neighbors", variant="nep4", types=["Si", "O"], max_neighbors=(4, 4),
                       seed=21)
    corners = 6.0 + 1.5 * np.array(list(np.ndindex(2, 2, 2)), dtype=float)
    positions = np.vstack([corners, [[1.0, 1.0, 1.0], [11.0, 1.0, 1.0], [1.0, 11.0, 1.0], [1.0, 1.0, 11.0]]])
    types = np.zeros(len(positions), dtype=np.int32)
    box = (12.0 * np.eye(3)).ravel()
    with quorvel_gpu.load_model("cuda", path) as m:
        for call in (lambda: m.calculate(types, box, positions, [len(types)]),
                     lambda: m.find_force(types, positions, box)):
            with pytest.raises(RuntimeError) as error:
                call()
            assert str(error.value) == (
                "runtime error: batched neighbor list exceeded workspace capacity: structure 0 atom 0 has 7 neighbors "
                "within the radial cutoff of 5 A; the radial list holds 5, as sized by the model's maximum radial "
                "neighbor count (cutoff line of nep.txt: cutoff rc_radial rc_angular MN_radial MN_angular): the "
                "structure is denser than the model allows; check its positions (A) and box (lattice vectors as "
                "columns), or raise that count in nep.txt (it sizes the lists only)")
