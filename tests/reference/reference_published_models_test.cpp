// The reference evaluator against published models: the MoSiN model with
// its authors' own predictions for 308 training structures (thin cells, so
// every periodic image within the cutoff must count), and the other real
// models on small crystals of their elements.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <ostream>
#include <sstream>

#include "support/crystal.h"
#include "support/extxyz.h"
#include "support/nep_reference.h"

namespace quorvel::testing {
namespace {

// QUORVEL_SHARED_DIR is a preprocessor macro giving the directory with the shared reference data.
const std::string kMoSiN = std::string(QUORVEL_SHARED_DIR) + "/refdata/MoSiN-train/";

// The model and the 308 frames are loaded once for the whole suite into static pointers that every
// test reads. TearDownTestSuite frees them and resets the pointers to null.
class MoSiNPredictions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    model_ = new ReferenceModel(read_reference_model(kMoSiN + "nep.txt"));
    frames_ = new std::vector<ExtxyzFrame>(read_extxyz(kMoSiN + "train.xyz"));
  }
  static void TearDownTestSuite() {
    delete model_;
    delete frames_;
    model_ = nullptr;
    frames_ = nullptr;
  }
  // Converts frame f, mapping its element symbols to the model's type indices.
  static ReferenceStructure structure(std::size_t f) { return to_reference_structure((*frames_)[f], model_->element_symbols); }

  static ReferenceModel* model_;
  static std::vector<ExtxyzFrame>* frames_;
};

ReferenceModel* MoSiNPredictions::model_ = nullptr;
std::vector<ExtxyzFrame>* MoSiNPredictions::frames_ = nullptr;

TEST_F(MoSiNPredictions, DataAsDescribed) {
  EXPECT_EQ(model_->variant, "nep4");
  EXPECT_EQ(model_->element_symbols, (std::vector<std::string>{"Mo", "Si", "N"}));
  EXPECT_TRUE(model_->q222);  // "l_max 4 2 0"
  EXPECT_FALSE(model_->q1111);
  // The model file is expected to yield 30 descriptor channels.
  EXPECT_EQ(model_->descriptor_dim(), 30);
  // The body holds exactly the values of these sizes: 2881 network values,
  // 1170 coefficients and 30 scale factors after six header lines. Without
  // the q222 channel (legacy flag value 2) the count would not match.
  std::ifstream file(kMoSiN + "nep.txt");
  std::size_t lines = 0;
  // Counts only lines with a character other than space, tab or carriage return, so blank lines
  // are ignored.
  for (std::string line; std::getline(file, line);) lines += line.find_first_not_of(" \t\r") != std::string::npos;
  EXPECT_EQ(lines, 6u + 2881u + 1170u + 30u);
  EXPECT_EQ(model_->ann.size(), 2881u);
  EXPECT_EQ(model_->coefficients.size(), 1170u);
  ASSERT_EQ(frames_->size(), 308u);
  std::size_t atoms = 0;
  double thinnest = 1e9;
  for (const ExtxyzFrame& frame : *frames_) {
    atoms += frame.atom_count();
    ASSERT_TRUE(frame.energy.has_value());
    ASSERT_TRUE(frame.virial.has_value());
    // Every frame carries reference energy, virial and three force components per atom.
    ASSERT_EQ(frame.atom_properties.at("force").size(), 3 * frame.atom_count());
    const std::array<double, 3> t = cell_thickness(frame.box());
    thinnest = std::min(thinnest, *std::min_element(t.begin(), t.end()));
  }
  EXPECT_EQ(atoms, 3143u);
  EXPECT_LT(thinnest, 3.0);  // far below twice the 6 A cutoff
}

TEST_F(MoSiNPredictions, EnergyPerAtomOfEveryStructure) {
  // Predictions were made in single precision and printed with about six
  // significant digits; the largest deviation seen is 9.1e-6 eV/atom.
  const auto rows = read_numeric_rows(kMoSiN + "energy_train.out", 2);
  ASSERT_EQ(rows.size(), frames_->size());
  double worst = 0.0;
  for (std::size_t f = 0; f < frames_->size(); ++f) {
    const ReferenceStructure s = structure(f);
    const double per_atom = evaluate_reference(*model_, s).energy / s.atom_count();
    // 2e-5 eV/atom leaves margin over the 9.1e-6 deviation noted above.
    EXPECT_NEAR(per_atom, rows[f][0], 2e-5) << "structure " << f;
    worst = std::max(worst, std::fabs(per_atom - rows[f][0]));
  }
  // Records the largest deviation in the test report.
  RecordProperty("largest_energy_deviation_ev_per_atom", std::to_string(worst));
}

TEST_F(MoSiNPredictions, ForcesOfEveryAtom) {
  // |F| reaches 80 eV/A. Deviations from the single-precision predictions
  // (six significant digits) stay below 4.4e-5 (1 + |F|) eV/A; the
  // finite-difference error at h = 1e-4 A is below 1e-5 eV/A.
  const auto rows = read_numeric_rows(kMoSiN + "force_train.out", 6);
  std::size_t row = 0;
  double worst = 0.0;
  for (std::size_t f = 0; f < frames_->size(); ++f) {
    const ReferenceStructure s = structure(f);
    // A step of 1e-4 A keeps the finite-difference error below the comparison tolerance.
    const std::vector<double> forces = finite_difference_forces(*model_, s, 1e-4);
    // row runs across all frames, so the atoms of frame f follow those of frame f-1 in the file.
    for (std::size_t i = 0; i < s.atom_count(); ++i, ++row) {
      ASSERT_LT(row, rows.size());
      for (int k = 0; k < 3; ++k) {
        const double predicted = rows[row][k];
        EXPECT_NEAR(forces[3 * i + k], predicted, 1e-4 * (1.0 + std::fabs(predicted)))
            << "structure " << f << " atom " << i << " axis " << k;
        worst = std::max(worst, std::fabs(forces[3 * i + k] - predicted));
      }
    }
  }
  // Every row of the file must match an atom, none left over.
  EXPECT_EQ(row, rows.size());
  RecordProperty("largest_force_deviation_ev_per_a", std::to_string(worst));
}

TEST_F(MoSiNPredictions, VirialsOfEveryFourthStructure) {
  // Predicted virials per atom in the order xx yy zz xy yz zx; they equal
  // -dE/d(epsilon) / N.
  const auto rows = read_numeric_rows(kMoSiN + "virial_train.out", 12);
  ASSERT_EQ(rows.size(), frames_->size());
  // Frames 0, 4, 8, ... : 77 of the 308 structures.
  for (std::size_t f = 0; f < frames_->size(); f += 4) {
    const ReferenceStructure s = structure(f);
    const std::array<double, 9> w = finite_difference_virial(*model_, s);
    const double n = static_cast<double>(s.atom_count());
    // Row-major 3x3 entries picked in file order: xx = 0, yy = 4, zz = 8, xy = 1, yz = 5, zx = 6,
    // each divided by the atom count.
    const double mine[6] = {w[0] / n, w[4] / n, w[8] / n, w[1] / n, w[5] / n, w[6] / n};
    for (int c = 0; c < 6; ++c) {
      EXPECT_NEAR(mine[c], rows[f][c], 1e-4 * (1.0 + std::fabs(rows[f][c]))) << "structure " << f << " component " << c;
    }
  }
}

TEST_F(MoSiNPredictions, ThinCellEqualsItsThickSupercell) {
  // A supercell at least twice the cutoff thick needs no more than the
  // nearest image; its per-atom energies must equal those of the thin cell.
  for (std::size_t f : {1u, 100u, 250u}) {
    const ReferenceStructure s = structure(f);
    const std::array<double, 3> t = cell_thickness(s.box);
    std::array<int, 3> repeats{};
    // Repeats along each axis reach at least twice the largest cutoff. A 2.9 A thickness with a 6
    // A cutoff gives ceil(12 / 2.9) = 5.
    for (int k = 0; k < 3; ++k) repeats[k] = static_cast<int>(std::ceil(2.0 * model_->cutoff_max() / t[k]));
    const ReferenceStructure super = replicate(s, repeats[0], repeats[1], repeats[2]);
    const ReferenceResult small = evaluate_reference(*model_, s);
    const ReferenceResult large = evaluate_reference(*model_, super);
    for (std::size_t i = 0; i < super.atom_count(); ++i) {
      // Each supercell atom i is compared with atom i % n of the thin cell.
      EXPECT_NEAR(large.atom_energies[i], small.atom_energies[i % s.atom_count()], 1e-10) << "structure " << f;
    }
  }
}

// One published model: its folder under models/, expected element order, whether it has ZBL, and a
// crystal to evaluate it on.
struct PublishedModel {
  const char* folder;
  std::vector<std::string> elements;
  bool zbl;
  CrystalSpec crystal;
};

void PrintTo(const PublishedModel& c, std::ostream* os) { *os << c.folder; }

// A 2x2x2 supercell with small jitter and a fixed seed, so every model sees a reproducible,
// slightly distorted crystal.
CrystalSpec crystal(CrystalLattice lattice, double a, std::vector<int> types) {
  CrystalSpec spec;
  spec.lattice = lattice;
  spec.lattice_constant = a;
  spec.repeats = {2, 2, 2};
  spec.sublattice_types = std::move(types);
  spec.jitter = 0.05;
  spec.seed = 3;
  return spec;
}

class PublishedModels : public ::testing::TestWithParam<PublishedModel> {};

TEST_P(PublishedModels, LoadAndGiveFiniteExtensiveEnergies) {
  const PublishedModel& c = GetParam();
  const ReferenceModel model = read_reference_model(std::string(QUORVEL_SHARED_DIR) + "/models/" + c.folder + "/nep.txt");
  EXPECT_EQ(model.element_symbols, c.elements);
  EXPECT_EQ(model.has_zbl, c.zbl);
  const ReferenceStructure s = make_crystal(c.crystal);
  const ReferenceResult cell = evaluate_reference(model, s);
  ASSERT_TRUE(std::isfinite(cell.energy));
  const double per_atom = cell.energy / s.atom_count();
  // A loose window: a finite, bound crystal should have a negative energy per atom above -20 eV.
  EXPECT_GT(per_atom, -20.0);
  EXPECT_LT(per_atom, 0.0);
  for (double q : cell.descriptors) ASSERT_TRUE(std::isfinite(q));
  const ReferenceResult doubled = evaluate_reference(model, replicate(s, 2, 1, 1));
  // Doubling the cell along x must double the energy.
  EXPECT_NEAR(doubled.energy, 2.0 * cell.energy, 1e-11 * std::fabs(cell.energy));
}

// A separate suite with the same parameter type, instantiated only with the models that carry ZBL.
class PublishedZblModels : public PublishedModels {};

TEST_P(PublishedZblModels, ZblActsOnlyInsideItsOuterCutoff) {
  const PublishedModel& c = GetParam();
  const ReferenceModel model = read_reference_model(std::string(QUORVEL_SHARED_DIR) + "/models/" + c.folder + "/nep.txt");
  ReferenceStructure dimer;
  dimer.types = {0, 1};
  dimer.box = {25, 0, 0, 0, 25, 0, 0, 0, 25};
  // Three separations: inside the inner cutoff, midway through the switch, and just past the outer
  // cutoff.
  for (double r : {0.5 * model.zbl_inner_cutoff, 0.5 * (model.zbl_inner_cutoff + model.zbl_outer_cutoff),
                   model.zbl_outer_cutoff + 0.01}) {
    dimer.positions = {1, 1, 1, 1 + r, 1, 1};
    const ReferenceResult result = evaluate_reference(model, dimer);
    // The pair energy uses the model's own atomic numbers for types 0 and 1.
    const double pair = reference_zbl_pair_energy(model.atomic_numbers[0], model.atomic_numbers[1], r,
                                                  model.zbl_inner_cutoff, model.zbl_outer_cutoff);
    // The 1 + pair scale keeps the tolerance non-zero when the pair energy is zero past the outer
    // cutoff.
    EXPECT_NEAR(result.zbl_energy, pair, 1e-12 * (1 + pair)) << "r = " << r;
    if (r < model.zbl_outer_cutoff) {
      EXPECT_GT(pair, 0.0);
    } else {
      EXPECT_EQ(result.zbl_energy, 0.0);
    }
  }
}

std::string model_name(const ::testing::TestParamInfo<PublishedModel>& info) {
  std::string name = info.param.folder;
  // Test names may hold only letters, digits and underscores, so folder dashes become underscores.
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// Defined once so both the general suite and the ZBL suite use the same two cases.
const PublishedModel kCuOZbl{"CuO-zbl", {"Cu", "O"}, true, crystal(CrystalLattice::rocksalt, 4.25, {0, 1})};
const PublishedModel kTiMoZbl{"TiMo-zbl", {"Ti", "Mo"}, true, crystal(CrystalLattice::bcc, 3.2, {0, 1})};

INSTANTIATE_TEST_SUITE_P(
    Models, PublishedModels,
    ::testing::Values(PublishedModel{"CuMo", {"Cu", "Mo"}, false, crystal(CrystalLattice::bcc, 3.05, {0, 1})},
                      PublishedModel{"SiC", {"C", "Si"}, false, crystal(CrystalLattice::diamond, 4.36, {0, 1})},
                      PublishedModel{"ScF3", {"F", "Sc"}, false, crystal(CrystalLattice::perovskite_reo3, 4.02, {1, 0})},
                      kCuOZbl, kTiMoZbl),
    model_name);

INSTANTIATE_TEST_SUITE_P(Models, PublishedZblModels, ::testing::Values(kCuOZbl, kTiMoZbl), model_name);

}  // namespace
}  // namespace quorvel::testing
