// One step of LAMMPS with a spin model from the model writer. Debian's
// LAMMPS has no SPIN package, so spins enter as per-atom properties of
// `fix property/atom` (read from the data file's Spins section) and the
// magnetic forces come back in three more of them: forces, energies and
// magnetic forces equal the batch path's, through both entries and with
// newton on and off.

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "lammps_client_support.h"
#include "model_writer.h"
#include "support/crystal.h"

namespace quorvel::lammps_client {
namespace {

constexpr double kEnergyPerAtom = 2e-6;  // eV
constexpr double kForce = 2e-5;          // |dF| / (1 eV/A + |F|), forces and magnetic forces

// Random directions of length 1.5 .. 2.5 (a magnetic moment in mu_B).
std::vector<double> random_spins(std::size_t n, std::uint64_t seed, std::vector<double>& rows) {
  qt::TestRandom random(seed);
  std::vector<double> vectors;
  rows.clear();
  for (std::size_t i = 0; i < n; ++i) {
    double d[3], norm = 0.0;
    do {
      norm = 0.0;
      for (double& c : d) {
        c = random.uniform(-1.0, 1.0);
        norm += c * c;
      }
    } while (norm < 0.05 || norm > 1.0);
    norm = std::sqrt(norm);
    const double length = random.uniform(1.5, 2.5);
    for (double c : d) {
      rows.push_back(c / norm);
      vectors.push_back(c / norm * length);
    }
    rows.push_back(length);
  }
  return vectors;
}

TEST(SpinStep, ForcesAndMagneticForcesGiveTheBatchPathsResults) {
  const std::string model_path = qt::write_nep_model(
      "lammps_client_spin", "--variant nep4_spin --types Fe Co --n-max 3 3 --basis-size 4 4 --l-max 4 2 0 "
                            "--neurons 8 --cutoff 4.5 4.0 --spin-cutoff 4.0 --spin-l-max 2 --spin-chiral 1 --seed 17");
  QvlModel* model = nullptr;
  qvl_register_cuda_engine();
  ASSERT_EQ(qvl_load_model("cuda", model_path.c_str(), &model), QVL_STATUS_OK) << qvl_last_error_message();

  qt::CrystalSpec spec;
  spec.lattice = qt::CrystalLattice::bcc;
  spec.lattice_constant = 2.86;
  spec.repeats = {4, 4, 5};
  spec.sublattice_types = {0, 1};
  spec.jitter = 0.1;
  spec.seed = 5;
  qt::ReferenceStructure s = qt::make_crystal(spec);
  qt::randomize_types(s, 2, 9);
  const std::size_t n = s.atom_count();
  std::vector<double> spin_rows;  // direction, length
  const std::vector<double> spins = random_spins(n, 21, spin_rows);
  const BatchResult batch = evaluate_batch(model, s, spins);
  qvl_free_model(model);

  // LAMMPS types: Co = 1, Fe = 2.
  const std::string data = scratch_path("spin.data");
  std::ostringstream spin_section;
  spin_section.precision(17);
  spin_section << "\nSpins\n\n";
  for (std::size_t i = 0; i < n; ++i) {
    spin_section << i + 1;
    for (int k = 0; k < 4; ++k) spin_section << " " << spin_rows[4 * i + k];
    spin_section << " 0 0 0\n";
  }
  on_first_rank([&] { write_data_file(data, s, {2, 1}, {"Co", "Fe"}, spin_section.str()); });

  for (const bool device : {false, true}) {
    for (const bool newton : {true, false}) {
      SCOPED_TRACE(std::string(device ? "device entry" : "host entry") + (newton ? ", newton on" : ", newton off"));
      const std::string dump = scratch_path("spin.dump");
      LammpsInstance lmp;
      lmp.begin_atomic_script(newton);
      lmp.commands({
          "fix spins all property/atom d_spx d_spy d_spz d_spm d_fmx d_fmy d_fmz ghost yes",
          "read_data " + data + " fix spins NULL Spins",
          "pair_style quorvel " + model_path + (device ? " device" : ""),
          "pair_coeff * * Co Fe",
          "compute pe all pe/atom",
          "dump d all custom 1 " + dump + " id fx fy fz c_pe d_fmx d_fmy d_fmz",
          "dump_modify d format float %.17g",
          "run 0",
          "undump d",
      });
      EXPECT_NEAR(lmp.thermo("pe"), batch.energy, kEnergyPerAtom * n);
      const auto atoms = read_dump(dump);
      ASSERT_EQ(atoms.at("id").size(), n);
      std::vector<double> forces, mforces, energies;
      for (std::size_t i = 0; i < n; ++i) {
        for (const char* c : {"fx", "fy", "fz"}) forces.push_back(atoms.at(c)[i]);
        for (const char* c : {"d_fmx", "d_fmy", "d_fmz"}) mforces.push_back(atoms.at(c)[i]);
        energies.push_back(atoms.at("c_pe")[i]);
      }
      EXPECT_LT(largest_deviation(forces, batch.forces), kForce);
      EXPECT_LT(largest_deviation(mforces, batch.mforces), kForce);
      EXPECT_LT(largest_deviation(energies, batch.potentials), kEnergyPerAtom);
    }
  }
  // The magnetic forces are not all zero (the comparison means something).
  double largest = 0.0;
  for (double v : batch.mforces) largest = std::max(largest, std::fabs(v));
  EXPECT_GT(largest, 1e-3);
}

}  // namespace
}  // namespace quorvel::lammps_client
