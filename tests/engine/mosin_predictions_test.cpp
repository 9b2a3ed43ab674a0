// The MoSiN model's authors' own predictions for its 308 training
// structures, reproduced through qvl_find_force_batch in one batch. Every
// cell is far thinner than twice the 6 A cutoff, so this is also the test of
// the driver's replicated supercells.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "support/extxyz.h"

namespace quorvel::engine_test {
namespace {

const std::string kMoSiN = kShared + "/refdata/MoSiN-train/";

TEST(MoSiNPredictions, EnergiesForcesAndVirialsOfEveryTrainingStructure) {
  const qt::ReferenceModel reference = qt::read_reference_model(kMoSiN + "nep.txt");
  const std::vector<qt::ExtxyzFrame> frames = qt::read_extxyz(kMoSiN + "train.xyz");
  ASSERT_EQ(frames.size(), 308u);
  std::vector<qt::ReferenceStructure> structures;
  for (const qt::ExtxyzFrame& frame : frames) {
    structures.push_back(qt::to_reference_structure(frame, reference.element_symbols));
  }
  LoadedModel model(kMoSiN + "nep.txt");
  ASSERT_EQ(model.status(), QVL_STATUS_OK) << model.message();
  const ForceOutputs out = evaluate(model.get(), structures);

  // Predicted energy per atom, forces and virials per atom (xx yy zz xy yz
  // zx, that is -dE/d(epsilon) / N) in the first columns of each file.
  const auto energies = qt::read_numeric_rows(kMoSiN + "energy_train.out", 2);
  const auto forces = qt::read_numeric_rows(kMoSiN + "force_train.out", 6);
  const auto virials = qt::read_numeric_rows(kMoSiN + "virial_train.out", 12);
  ASSERT_EQ(energies.size(), structures.size());
  ASSERT_EQ(virials.size(), structures.size());
  double worst_energy = 0.0, worst_force = 0.0, worst_virial = 0.0;
  std::size_t atom = 0;
  const int row_major[6] = {0, 4, 8, 1, 5, 6};
  for (std::size_t s = 0; s < structures.size(); ++s) {
    const double n = static_cast<double>(structures[s].atom_count());
    const double per_atom = out.energies[s] / n;
    EXPECT_NEAR(per_atom, energies[s][0], 2e-5) << "structure " << s;
    worst_energy = std::max(worst_energy, std::fabs(per_atom - energies[s][0]));
    for (int c = 0; c < 6; ++c) {
      const double mine = out.virials[9 * s + static_cast<std::size_t>(row_major[c])] / n;
      const double predicted = virials[s][static_cast<std::size_t>(c)];
      EXPECT_NEAR(mine, predicted, 1e-4 * (1.0 + std::fabs(predicted))) << "structure " << s << " component " << c;
      worst_virial = std::max(worst_virial, std::fabs(mine - predicted) / (1.0 + std::fabs(predicted)));
    }
    for (std::size_t i = 0; i < structures[s].atom_count(); ++i, ++atom) {
      ASSERT_LT(atom, forces.size());
      for (std::size_t k = 0; k < 3; ++k) {
        const double predicted = forces[atom][k];
        const double mine = out.forces[3 * atom + k];
        EXPECT_NEAR(mine, predicted, 1e-4 * (1.0 + std::fabs(predicted)))
            << "structure " << s << " atom " << i << " axis " << k;
        worst_force = std::max(worst_force, std::fabs(mine - predicted) / (1.0 + std::fabs(predicted)));
      }
    }
  }
  EXPECT_EQ(atom, forces.size());
  RecordProperty("largest_energy_deviation_ev_per_atom", std::to_string(worst_energy));
  RecordProperty("largest_force_deviation_over_1_plus_f", std::to_string(worst_force));
  RecordProperty("largest_virial_deviation_over_1_plus_w", std::to_string(worst_virial));
}

}  // namespace
}  // namespace quorvel::engine_test
