// One step of LAMMPS with `pair_style quorvel` on replicated MoSiN training
// cells (an orthogonal one and one with all three tilts): potential energy,
// forces, the pressure tensor and the per-atom virials of compute
// stress/atom and centroid/stress/atom equal the batch path's for the same
// periodic structure, through both LAMMPS entries and with newton on and
// off. LAMMPS types are numbered N, Mo, Si, unlike the model's Mo, Si, N.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "lammps_client_support.h"

namespace quorvel::lammps_client {
namespace {

// Both sides run the same single-precision stages on the same pairs; the
// LAMMPS side sums them in another order, over ghost images.
constexpr double kEnergyPerAtom = 2e-6;  // eV
constexpr double kForce = 2e-5;          // |dF| / (1 eV/A + |F|)
constexpr double kVirial = 2e-5;         // |dW| / (1 eV + |W|), per atom and total per atom

const std::vector<std::string> kLammpsElements{"N", "Mo", "Si"};
const std::vector<int> kLammpsTypeOfModelType{2, 3, 1};  // Mo, Si, N -> LAMMPS types

struct Cell {
  const char* name;
  int frame, na, nb;
};
const Cell kCells[] = {
    {"orthogonal 3x3 of frame 115", 115, 3, 3},
    {"tilted (xy, xz, yz) 5x3 of frame 36", 36, 5, 3},
};

struct StepResult {
  double pe = 0.0;
  double press[6] = {};        // pxx, pyy, pzz, pxy, pxz, pyz, per-atom virials requested too
  double press_alone[6] = {};  // the same without per-atom output (the total virial target)
  std::map<std::string, std::vector<double>> atoms;
};

StepResult run_one_step(const std::string& data, bool device, bool newton) {
  const std::string dump = scratch_path(std::string("one_step_") + (device ? "d" : "h") + (newton ? "1" : "0") + ".dump");
  LammpsInstance lmp;
  lmp.begin_atomic_script(newton);
  lmp.commands({
      "read_data " + data,
      "pair_style quorvel " + kMoSiNDir + "/nep.txt" + (device ? " device" : ""),
      "pair_coeff * * N Mo Si",
      "neighbor 1.0 bin",
      "compute pe all pe/atom",
      "compute sa all stress/atom NULL virial",
      "compute csa all centroid/stress/atom NULL virial",
      "thermo_style custom step pe press pxx pyy pzz pxy pxz pyz",
      "dump d all custom 1 " + dump + " id type fx fy fz c_pe c_sa[*] c_csa[*]",
      "dump_modify d format float %.17g",
      "run 0",
  });
  StepResult r;
  r.pe = lmp.thermo("pe");
  const char* keys[6] = {"pxx", "pyy", "pzz", "pxy", "pxz", "pyz"};
  for (int k = 0; k < 6; ++k) r.press[k] = lmp.thermo(keys[k]);
  lmp.commands({"undump d", "run 0"});
  for (int k = 0; k < 6; ++k) r.press_alone[k] = lmp.thermo(keys[k]);
  r.atoms = read_dump(dump);
  return r;
}

class OneStep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qvl_register_cuda_engine();
    ASSERT_EQ(qvl_load_model("cuda", (kMoSiNDir + "/nep.txt").c_str(), &model_), QVL_STATUS_OK)
        << qvl_last_error_message();
  }
  static void TearDownTestSuite() { qvl_free_model(model_); }
  static QvlModel* model_;
};
QvlModel* OneStep::model_ = nullptr;

TEST_F(OneStep, BothEntriesAndNewtonSettingsGiveTheBatchPathsResults) {
  for (const Cell& cell : kCells) {
    SCOPED_TRACE(cell.name);
    const qt::ReferenceStructure s = mosin_cell(cell.frame, cell.na, cell.nb);
    const std::size_t n = s.atom_count();
    ASSERT_GT(n, 200u);
    const std::string data = scratch_path(std::to_string(cell.frame) + ".data");
    on_first_rank([&] { write_data_file(data, s, kLammpsTypeOfModelType, kLammpsElements); });
    const BatchResult batch = evaluate_batch(model_, s);
    const double volume = box_volume(s);
    const auto& w = batch.virial_row_major;
    const std::vector<double> batch_virial{w[0], w[4], w[8], 0.5 * (w[1] + w[3]), 0.5 * (w[2] + w[6]),
                                           0.5 * (w[5] + w[7])};

    for (const bool device : {false, true}) {
      for (const bool newton : {true, false}) {
        SCOPED_TRACE(std::string(device ? "device entry" : "host entry") + (newton ? ", newton on" : ", newton off"));
        const StepResult run = run_one_step(data, device, newton);
        ASSERT_EQ(run.atoms.at("id").size(), n);
        EXPECT_NEAR(run.pe, batch.energy, kEnergyPerAtom * n);

        std::vector<double> forces, energies, virial(6);
        for (std::size_t i = 0; i < n; ++i) {
          for (const char* c : {"fx", "fy", "fz"}) forces.push_back(run.atoms.at(c)[i]);
          energies.push_back(run.atoms.at("c_pe")[i]);
        }
        EXPECT_LT(largest_deviation(forces, batch.forces), kForce);
        EXPECT_LT(largest_deviation(energies, batch.potentials), kEnergyPerAtom);
        // Pressure of atoms at rest: the virial over the volume.
        for (const double* press : {run.press, run.press_alone}) {
          for (int k = 0; k < 6; ++k) virial[k] = press[k] * volume / kNktv2p;
          EXPECT_LT(largest_deviation(virial, batch_virial, static_cast<double>(n)), kVirial);
        }

        // stress/atom = -(xx, yy, zz, xy, xz, yz) of the symmetric per-atom
        // virial; centroid/stress/atom = -(xx, yy, zz, xy, xz, yz, yx, zx, zy).
        const int six[6] = {0, 4, 8, 1, 2, 5};
        const int nine[9] = {0, 4, 8, 1, 2, 5, 3, 6, 7};
        const int transposed[6] = {0, 4, 8, 3, 6, 7};
        std::vector<double> sa, csa, want6, want9;
        for (std::size_t i = 0; i < n; ++i) {
          const double* b = &batch.atom_virials_row_major[9 * i];
          for (int k = 0; k < 6; ++k) {
            sa.push_back(-run.atoms.at("c_sa[" + std::to_string(k + 1) + "]")[i] / kNktv2p);
            want6.push_back(0.5 * (b[six[k]] + b[transposed[k]]));
          }
          for (int k = 0; k < 9; ++k) {
            csa.push_back(-run.atoms.at("c_csa[" + std::to_string(k + 1) + "]")[i] / kNktv2p);
            want9.push_back(b[nine[k]]);
          }
        }
        EXPECT_LT(largest_deviation(sa, want6), kVirial);
        EXPECT_LT(largest_deviation(csa, want9), kVirial);
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::lammps_client
