"""The Python examples of the READMEs, run as written by the module's own
interpreter (the project environment, where ASE is installed) in a folder
holding a generated nep.txt of the elements each example names."""

from __future__ import annotations

import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest
from ase import Atoms
from ase.stress import full_3x3_to_voigt_6_stress

from conftest import SOURCE_DIR, write_model

# (readme, elements of the model its examples load, what else they read)
EXAMPLES = [
    ("README.md", ["Cu", "Mo"], None),
    ("python/README.md", ["Mo", "Si", "N"], "structure.xyz"),
]


def python_blocks(readme: str) -> list[str]:
    text = (SOURCE_DIR / readme).read_text(encoding="utf-8")
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.M | re.S)


def example_folder(folder: pathlib.Path, elements, extra) -> pathlib.Path:
    write_model(folder, "nep", variant="nep4", types=elements, seed=31)
    if extra == "structure.xyz":
        # A rattled rock-salt cell of the model's elements, in extended XYZ.
        atoms = Atoms(
            [elements[i % len(elements)] for i in range(64)],
            scaled_positions=[(x / 4, y / 4, z / 4) for x in range(4) for y in range(4) for z in range(4)],
            cell=[[8.4, 0.0, 0.0], [0.6, 8.2, 0.0], [0.3, -0.4, 8.6]], pbc=True)
        atoms.rattle(0.05, seed=3)
        atoms.write(folder / extra, format="extxyz")
    return folder


@pytest.mark.parametrize("readme, elements, extra", EXAMPLES, ids=[e[0] for e in EXAMPLES])
def test_examples_run_as_written(tmp_path, readme, elements, extra):
    blocks = python_blocks(readme)
    assert blocks, f"{readme} has no python block"
    folder = example_folder(tmp_path, elements, extra)
    for number, block in enumerate(blocks, 1):
        run = subprocess.run([sys.executable, "-c", block], cwd=folder, capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, f"{readme} python block {number} failed:\n{run.stderr}"


@pytest.fixture
def readme_example(tmp_path, monkeypatch) -> dict:
    """The namespace left by the README's first Python example."""
    example_folder(tmp_path, ["Cu", "Mo"], None)
    monkeypatch.chdir(tmp_path)
    namespace: dict = {}
    exec(compile(python_blocks("README.md")[0], "README.md", "exec"), namespace)
    yield namespace
    namespace["model"].close()


def test_readme_batch_sums_match_the_single_structure(readme_example):
    # The batch recipe (reduceat over the offsets) gives the first structure
    # the energy and virial that find_force gives it. Both are single-precision
    # sums of the same per-atom terms: a few units in the last place of the
    # largest per-atom magnitude per atom.
    ns = readme_example
    n = ns["atom_counts"][0]
    first = slice(0, n)
    energy_bound = n * 1e-6 * np.abs(ns["energies"][first]).max()
    virial_bound = n * 1e-6 * np.abs(ns["virials"][first]).max()
    assert abs(ns["structure_energies"][0] - ns["energy"]) <= energy_bound
    np.testing.assert_allclose(ns["structure_virials"][0], ns["virial"], rtol=0, atol=virial_bound)
    assert ns["structure_energies"][1] != ns["structure_energies"][0]  # the rattled copy is another structure


def test_readme_stress_is_ases(readme_example):
    # The README's lines for one structure (from its box on), run again on a
    # sheared, rattled copy whose stress has distinct off-diagonal components:
    # its stress is ASE's, the strain derivative of the energy over the
    # volume, with the components in the order of ASE's Voigt vector.
    ns = readme_example
    block = python_blocks("README.md")[0]
    one_structure = block[block.index("box = "):block.index("# A batch")]
    atoms = ns["atoms"].copy()
    shear = np.array([[1.0, 0.04, -0.03], [0.02, 0.97, 0.05], [0.01, -0.02, 1.03]])
    atoms.set_cell(np.asarray(atoms.cell) @ shear, scale_atoms=True)
    atoms.rattle(0.05, seed=4)
    ns["atoms"] = atoms
    exec(one_structure, ns)
    stress, model, types = ns["stress"], ns["model"], ns["types"]

    # Central differences of the energy under symmetric strains (rows of
    # ASE's cell are lattice vectors, so r -> (I + eps) r scales them by
    # (I + eps)^T). A step of 2e-3 leaves the energy's single-precision
    # rounding at about 1e-7 eV/A^3 here; 1 % of the largest component is
    # far below a sign or component error.
    step, volume = 2e-3, atoms.get_volume()
    derivative = np.zeros((3, 3))
    for a in range(3):
        for b in range(3):
            strain = np.zeros((3, 3))
            strain[a, b] += step / 2
            strain[b, a] += step / 2
            energy = []
            for sign in (1, -1):
                strained = atoms.copy()
                strained.set_cell(np.asarray(atoms.cell) @ (np.eye(3) + sign * strain).T, scale_atoms=True)
                energy.append(model.find_force(types, strained.positions, np.asarray(strained.cell).T.ravel())[0])
            derivative[a, b] = (energy[0] - energy[1]) / (2 * step) / volume
    np.testing.assert_allclose(stress, derivative, rtol=0, atol=1e-2 * np.abs(stress).max())

    off_diagonal = np.abs(stress[[1, 0, 1], [2, 2, 0]])
    asymmetry = np.abs(stress - stress.T).max()
    assert off_diagonal.min() > 100 * asymmetry and len(set(np.round(off_diagonal, 6))) == 3
    np.testing.assert_allclose(ns["ase_stress"], full_3x3_to_voigt_6_stress(stress), rtol=0, atol=asymmetry)
    assert ns["pressure"] == pytest.approx(-np.trace(stress) / 3, rel=1e-12)


def test_readme_molecule_recipe(readme_example):
    # The README's recipe for an ASE molecule: refused as it is, evaluated
    # once centred in a box whose vacuum exceeds the cutoff with pbc on.
    text = (SOURCE_DIR / "README.md").read_text(encoding="utf-8")
    recipe = re.search(r"`(atoms\.center\([^`]*)`", text)
    assert recipe, "README.md gives no recipe for a molecule"
    model = readme_example["model"]
    atoms = Atoms("CuMoCu", positions=[(0, 0, 0), (2.3, 0, 0), (1.1, 1.9, 0)])
    types = np.array([0, 1, 0], dtype=np.int32)
    with pytest.raises(RuntimeError):
        model.calculate(types, np.asarray(atoms.cell).T.ravel(), atoms.positions, [3], pbc=atoms.pbc)
    exec(recipe.group(1), {"atoms": atoms, "model": model})
    energies, forces, _ = model.calculate(types, np.asarray(atoms.cell).T.ravel(), atoms.positions, [3],
                                          pbc=atoms.pbc)
    assert np.isfinite(energies).all() and np.isfinite(forces).all()
    # No periodic image within the cutoff: twice the vacuum gives the same cluster.
    wider = atoms.copy()
    wider.center(vacuum=2 * model.model_info()["cutoff_max"])
    wider_energies, wider_forces, _ = model.calculate(types, np.asarray(wider.cell).T.ravel(), wider.positions,
                                                      [3], pbc=wider.pbc)
    np.testing.assert_allclose(wider_energies, energies, rtol=0, atol=1e-6 * np.abs(energies).max())
    np.testing.assert_allclose(wider_forces, forces, rtol=0, atol=1e-6 * np.abs(forces).max())
