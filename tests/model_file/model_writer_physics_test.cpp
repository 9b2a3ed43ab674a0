// Written models are physically tame: evaluated by the independent reference
// evaluator on dense and open crystals, scaled descriptors, per-atom
// energies and forces stay of order one, and the reference reads exactly the
// parameters the library's reader reads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "model_writer.h"
#include "support/crystal.h"
#include "support/nep_reference.h"
#include "cuda_backend/model_file.h"

namespace quorvel::testing {
namespace {

struct Scenario {
  const char* name;
  CrystalSpec crystal;
};

std::vector<Scenario> scenarios() {
  CrystalSpec dense;  // fcc, nearest neighbours at 2.47 A: about 80 neighbours within 5 A, 32 atoms
  dense.lattice = CrystalLattice::fcc;
  dense.lattice_constant = 3.5;
  dense.repeats = {2, 2, 2};
  dense.sublattice_types = {0};
  dense.jitter = 0.1;
  dense.seed = 3;

  CrystalSpec open;  // zinc blende of both types, 64 atoms
  open.lattice = CrystalLattice::diamond;
  open.lattice_constant = 4.4;
  open.repeats = {2, 2, 2};
  open.sublattice_types = {0, 1};
  open.jitter = 0.1;
  open.seed = 4;
  return {{"dense fcc", dense}, {"zinc blende", open}};
}

TEST(ModelWriterPhysics, EnergiesForcesAndDescriptorsAreOfOrderOne) {
  for (const std::string variant : {"nep4", "nep4_zbl", "nep5", "nep5_zbl"}) {
    const std::string path =
        write_nep_model("physics_" + variant, "--variant " + variant + " --types Si C --seed 21 --zbl 1.0 2.2");
    const cuda_backend::HostModelParameters host = cuda_backend::load_host_model_parameters(path);
    const ReferenceModel reference = read_reference_model(path);

    // Both readers see the same numbers.
    ASSERT_EQ(reference.ann.size(), host.ann_type_major.size());
    for (std::size_t i = 0; i < reference.ann.size(); ++i) ASSERT_EQ(reference.ann[i], host.ann_type_major[i]);
    ASSERT_EQ(reference.q_scaler.size(), host.q_scaler.size());
    for (std::size_t i = 0; i < reference.q_scaler.size(); ++i) ASSERT_EQ(reference.q_scaler[i], host.q_scaler[i]);

    for (const Scenario& s : scenarios()) {
      SCOPED_TRACE(variant + " on " + s.name);
      const ReferenceStructure structure = make_crystal(s.crystal);
      const ReferenceResult result = evaluate_reference(reference, structure);
      double largest_scaled = 0.0, largest_energy = 0.0;
      for (std::size_t atom = 0; atom < structure.atom_count(); ++atom) {
        largest_energy = std::max(largest_energy, std::fabs(result.atom_energies[atom]));
        for (int k = 0; k < result.descriptor_dim; ++k) {
          largest_scaled = std::max(largest_scaled, std::fabs(result.descriptor(atom, k) * host.q_scaler[k]));
        }
      }
      EXPECT_LT(largest_scaled, 10.0);
      EXPECT_LT(largest_energy, 5.0);
      const std::vector<double> forces = finite_difference_forces(reference, structure, 1e-4);
      double largest_force = 0.0;
      for (std::size_t i = 0; i < forces.size(); i += 3) {
        largest_force = std::max(largest_force, std::hypot(forces[i], forces[i + 1], forces[i + 2]));
      }
      EXPECT_LT(largest_force, 20.0);
      EXPECT_GT(largest_force, 0.0);
      std::printf("%-9s %-12s max |q s| %6.2f  max |E_i| %6.3f eV  max |F| %6.3f eV/A\n", variant.c_str(), s.name,
                  largest_scaled, largest_energy, largest_force);
    }
  }
}

}  // namespace
}  // namespace quorvel::testing
