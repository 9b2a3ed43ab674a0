// Atoms closer than the coincidence tolerance (1e-4 A) and outputs that are
// not finite, through the exported batch entries: two distinct atoms that
// close (directly, through a periodic image, in a thin cell evaluated as its
// supercell, or as a copy on the opposite face of the cell) are refused by
// every entry with one status and a message naming the structure and both
// atoms, and nothing is written, whatever the rounding of the path; a pair
// 2e-4 A apart or farther evaluates; no entry reports success with a value
// that is not finite.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "cuda_backend/cuda_engine.h"
#include "cuda_backend/evaluation_driver.h"
#include "cuda_backend/output_checks.h"
#include "engine_test_support.h"
#include "model_file/model_test_support.h"
#include "support/synthetic_model.h"

namespace quorvel::engine_test {
namespace {

enum class Kind { ordinary, zbl, spin, charge, zbl_charge };
using Entry = BatchEntry;
enum class Layout { same_position, periodic_image, thin_cell, face_b2, face_triclinic, far_face_b2 };

constexpr double kSentinel = -999.0;

std::string model_path(Kind kind) {
  switch (kind) {
    case Kind::ordinary:
      return published_model("CuMo");
    case Kind::zbl:
      return published_model("TiMo-zbl");
    case Kind::spin:
      return small_spin_model();
    case Kind::charge:
      return small_charge_model();
    case Kind::zbl_charge:
      return small_zbl_charge_model();
  }
  return {};
}

QvlModelInfo info_of(QvlModel* model) {
  QvlModelInfo info{};
  EXPECT_EQ(qvl_model_info(model, &info), QVL_STATUS_OK);
  return info;
}

double cutoff_of(QvlModel* model) { return info_of(model).cutoff_max; }

constexpr int kDescriptorColumns = EntryOutputs::kDescriptorColumns;

// The pair sits in structure 1; structure 0 has 16 atoms (a thin cell) or 128
// (a thick one).
constexpr int kStructure = 1;
constexpr double kLattice = 3.0;

// Every position of the structure moved by t along each axis.
qt::ReferenceStructure translated(qt::ReferenceStructure s, double t) {
  for (double& x : s.positions) x += t;
  return s;
}

// 40 atoms in the triclinic cell with lattice vectors (10.5, 0, 0),
// (3.3, 10.5, 0) and (1, 2, 10.5) (10.0 A thick along the first): atom 0 at
// the origin, atoms 1 .. 38 at random, no two closer than 2 A under any
// periodic image, and atom 39 left for the caller (at the origin too).
qt::ReferenceStructure triclinic_cell() {
  qt::ReferenceStructure s;
  s.box = {10.5, 3.3, 1.0, 0.0, 10.5, 2.0, 0.0, 0.0, 10.5};
  const auto cartesian = [&](const double f[3], double r[3]) {
    for (int k = 0; k < 3; ++k) r[k] = s.box[3 * k] * f[0] + s.box[3 * k + 1] * f[1] + s.box[3 * k + 2] * f[2];
  };
  std::vector<std::array<double, 3>> fractional{{0.0, 0.0, 0.0}};
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  while (fractional.size() < 39) {
    const std::array<double, 3> f{unit(random), unit(random), unit(random)};
    bool apart = true;
    for (const auto& g : fractional) {
      for (int a = -1; a <= 1 && apart; ++a) {
        for (int b = -1; b <= 1 && apart; ++b) {
          for (int c = -1; c <= 1 && apart; ++c) {
            const double d[3] = {f[0] - g[0] + a, f[1] - g[1] + b, f[2] - g[2] + c};
            double r[3];
            cartesian(d, r);
            apart = r[0] * r[0] + r[1] * r[1] + r[2] * r[2] >= 4.0;
          }
        }
      }
      if (!apart) break;
    }
    if (apart) fractional.push_back(f);
  }
  fractional.push_back({0.0, 0.0, 0.0});
  for (std::size_t i = 0; i < fractional.size(); ++i) {
    double r[3];
    cartesian(fractional[i].data(), r);
    s.positions.insert(s.positions.end(), {r[0], r[1], r[2]});
    s.types.push_back(static_cast<int>(i % 2));
  }
  return s;
}

// Structure 1 of a batch and the pair in it: atom `second` lies `gap` A
// along x from atom `first` or from one of its periodic images.
struct PairStructure {
  qt::ReferenceStructure structure;
  int first = 0;
  int second = 0;
};

// The far layout's translation: near the coordinate bound (1e9 A), where the
// copy's position is rounded to 1.2e-7 A.
constexpr double kFarShift = 912345678.9;

// same_position: atom 9 on atom 3 in a cell thick enough for the cutoff.
// periodic_image: atom 9 on atom 3's image one second lattice vector away in
// a triclinic cell of 16 A (second vector (2, 16, 0)).
// thin_cell: atom 9 on atom 3 in a 6 A cell, evaluated as its supercell.
// face_b2: a B2 cell of 4 x 4 x 4 cubic cells, a = 2.92 A (L = 11.68 A),
// atom 0 at the origin and atom 127 at (L, 0, 0), the duplicate on the
// opposite face that converted structure files carry.
// face_triclinic: atom 39 at the second lattice vector (3.3, 10.5, 0) of
// triclinic_cell, its atom 0 at the origin.
// far_face_b2: face_b2 with every atom moved by kFarShift along each axis
// (the copy placed at atom 0 + (L, 0, 0) in double).
PairStructure pair_structure(Layout layout, double cutoff, double gap) {
  const int thick = static_cast<int>(std::floor(2.0 * cutoff / kLattice)) + 1;
  PairStructure p;
  p.first = 3;
  p.second = 9;
  std::array<double, 3> image{};
  switch (layout) {
    case Layout::same_position:
      p.structure = b2_crystal({thick, thick, thick}, kLattice, 4);
      break;
    case Layout::periodic_image:
      p.structure = skewed(b2_crystal({4, 4, 4}, 4.0, 4), 0.125);
      for (int k = 0; k < 3; ++k) image[k] = p.structure.box[static_cast<std::size_t>(3 * k + 1)];
      break;
    case Layout::thin_cell:
      p.structure = b2_crystal({2, 2, 2}, kLattice, 4);
      break;
    case Layout::face_b2:
    case Layout::far_face_b2:
      p.structure = b2_crystal({4, 4, 4}, 2.92, 4, 0.03);
      p.first = 0;
      p.second = 127;
      image = {p.structure.box[0], 0.0, 0.0};
      for (int k = 0; k < 3; ++k) p.structure.positions[static_cast<std::size_t>(k)] = 0.0;
      if (layout == Layout::far_face_b2) p.structure = translated(p.structure, kFarShift);
      break;
    case Layout::face_triclinic:
      p.structure = triclinic_cell();
      p.first = 0;
      p.second = 39;
      image = {p.structure.box[1], p.structure.box[4], p.structure.box[7]};
      break;
  }
  double* a = p.structure.positions.data() + 3 * p.first;
  double* b = p.structure.positions.data() + 3 * p.second;
  for (int k = 0; k < 3; ++k) b[k] = a[k] + image[static_cast<std::size_t>(k)];
  b[0] += gap;
  return p;
}

// Structure 0 (a thin 2 x 2 x 2 B2 cell of 6 A, or a thick 4 x 4 x 4 one of
// 12 A) and the layout's structure.
HostBatch batch_with_pair(Layout layout, double cutoff, Kind kind, double gap, bool thin_first = true) {
  HostBatch batch({b2_crystal(thin_first ? std::array<int, 3>{2, 2, 2} : std::array<int, 3>{4, 4, 4}, kLattice, 3),
                   pair_structure(layout, cutoff, gap).structure});
  if (kind == Kind::spin) batch.spins.assign(3 * batch.types.size(), 0.5);
  batch.refresh();
  return batch;
}

// Every output a call can write, for the kind of model, each value set to
// `fill`.
struct Outputs : EntryOutputs {
  Outputs(int structures, int atoms, Kind kind, double fill = 0.0)
      : EntryOutputs(structures, atoms, kind == Kind::charge || kind == Kind::zbl_charge, kind == Kind::spin,
                     fill) {}

  bool finite(Entry entry, int atoms, int dim) const {
    const auto all_finite = [](const std::vector<double>& v, std::size_t count) {
      for (std::size_t k = 0; k < count; ++k) {
        if (!std::isfinite(v[k])) return false;
      }
      return true;
    };
    if (entry == Entry::descriptors) return all_finite(descriptors, static_cast<std::size_t>(atoms) * dim);
    return all_finite(energies, energies.size()) && all_finite(potentials, potentials.size()) &&
           all_finite(forces, forces.size()) && all_finite(virials, virials.size()) &&
           all_finite(atom_virials, atom_virials.size()) &&
           (force.charges == nullptr || (all_finite(charges, charges.size()) && all_finite(bec, bec.size()))) &&
           (force.mforces == nullptr || all_finite(mforces, mforces.size()));
  }

  bool untouched() const {
    for (const std::vector<double>* array :
         {&energies, &potentials, &forces, &virials, &atom_virials, &charges, &bec, &mforces, &descriptors}) {
      for (double value : *array) {
        if (value != kSentinel) return false;
      }
    }
    return true;
  }
};

struct EntryCase {
  const char* name;
  Kind kind;
  Entry entry;
  bool thin_first;  // structure 0 thin: the batch runs as groups of copied cells
};

// The batched path whole (every cell thick for CuMo's 5 A cutoff, except in
// the thin-cell layout) and in groups of copied cells (ordinary and ZBL
// models; TiMo's 8 A cutoff makes every cell here thin but the 16 A one), the
// structure-by-structure paths (spin models, and charge models through the
// charge entry) and the descriptor path of each kind of model.
const EntryCase kEntries[] = {
    {"ordinary_force_batched", Kind::ordinary, Entry::force, false},
    {"ordinary_force_grouped", Kind::ordinary, Entry::force, true},
    {"zbl_force", Kind::zbl, Entry::force, true},
    {"spin_force", Kind::spin, Entry::force, true},
    {"charge_entry", Kind::charge, Entry::charge, true},
    {"descriptors", Kind::ordinary, Entry::descriptors, true},
    {"spin_descriptors", Kind::spin, Entry::descriptors, true},
    {"charge_descriptors", Kind::charge, Entry::descriptors, true},
};

const Layout kLayouts[] = {Layout::same_position, Layout::periodic_image, Layout::thin_cell,
                           Layout::face_b2,       Layout::face_triclinic, Layout::far_face_b2};

const char* layout_name(Layout layout) {
  switch (layout) {
    case Layout::same_position:
      return "same_position";
    case Layout::periodic_image:
      return "periodic_image";
    case Layout::thin_cell:
      return "thin_cell";
    case Layout::face_b2:
      return "face_b2";
    case Layout::face_triclinic:
      return "face_triclinic";
    case Layout::far_face_b2:
      return "far_face_b2";
  }
  return "";
}

// Distances of the pair: below the 1e-4 A tolerance (a duplicate, and a
// duplicate placed with some rounding) refused; at twice the tolerance and
// beyond evaluated, down to the ZBL models' short pairs.
struct GapCase {
  double gap;
  bool refused;
};
const GapCase kGaps[] = {{0.0, true}, {1e-6, true}, {9e-5, true}, {2e-4, false}, {1e-3, false}, {0.5, false}};

class CoincidentAtoms : public ::testing::TestWithParam<std::tuple<EntryCase, Layout>> {};

TEST_P(CoincidentAtoms, ArePairsCloserThanTheToleranceRefusedWithNothingWritten) {
  const auto& [c, layout] = GetParam();
  LoadedModel model(model_path(c.kind));
  ASSERT_EQ(model.status(), QVL_STATUS_OK) << model.message();
  const int dim = info_of(model.get()).descriptor_dim;
  ASSERT_LE(dim, kDescriptorColumns);
  const double cutoff = cutoff_of(model.get());
  for (const GapCase& g : kGaps) {
    SCOPED_TRACE("gap " + std::to_string(g.gap));
    const PairStructure pair = pair_structure(layout, cutoff, g.gap);
    HostBatch batch = batch_with_pair(layout, cutoff, c.kind, g.gap, c.thin_first);
    Outputs out(batch.structure_count(), batch.atom_count(), c.kind, kSentinel);
    const int status = call_batch_entry(c.entry, model.get(), batch, out);
    if (!g.refused) {
      ASSERT_EQ(status, QVL_STATUS_OK) << qvl_last_error_message();
      EXPECT_TRUE(out.finite(c.entry, batch.atom_count(), dim));
      continue;
    }
    EXPECT_EQ(status, QVL_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(qvl_last_error_message(),
                 ("structure " + std::to_string(kStructure) + ": atoms " + std::to_string(pair.first) + " and " +
                  std::to_string(pair.second) +
                  " are closer than 1e-4 A (periodic images included); remove the duplicate atom")
                     .c_str());
    EXPECT_TRUE(out.untouched());
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, CoincidentAtoms, ::testing::Combine(::testing::ValuesIn(kEntries),
                                                                   ::testing::ValuesIn(kLayouts)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  layout_name(std::get<1>(info.param));
                         });

// Near the coordinate bound the sound B2 cell (no duplicate) evaluates on
// every entry, to what it gives at the origin: positions there are rounded to
// 1.2e-7 A, which moves the energy by far less than 1e-3 eV and the
// descriptors by far less than 1e-5 of an atom's largest one.
TEST(CoincidentAtoms, ASoundCellNearTheCoordinateBoundEvaluatesAsAtTheOrigin) {
  for (const EntryCase& c : kEntries) {
    SCOPED_TRACE(c.name);
    LoadedModel model(model_path(c.kind));
    ASSERT_EQ(model.status(), QVL_STATUS_OK) << model.message();
    const int dim = info_of(model.get()).descriptor_dim;
    const qt::ReferenceStructure cell = b2_crystal({4, 4, 4}, 2.92, 4, 0.03);
    const auto run = [&](double shift, Outputs& out) {
      HostBatch batch({b2_crystal({2, 2, 2}, kLattice, 3), translated(cell, shift)});
      if (c.kind == Kind::spin) batch.spins.assign(3 * batch.types.size(), 0.5);
      batch.refresh();
      EXPECT_EQ(call_batch_entry(c.entry, model.get(), batch, out), QVL_STATUS_OK) << qvl_last_error_message();
      EXPECT_TRUE(out.finite(c.entry, batch.atom_count(), dim));
    };
    Outputs near(2, 16 + 128, c.kind), far(2, 16 + 128, c.kind);
    run(0.0, near);
    run(kFarShift, far);
    if (c.entry == Entry::descriptors) {
      // Single-precision sums of an atom's descriptors carry rounding on the
      // scale of its largest component.
      const std::size_t d = static_cast<std::size_t>(dim);
      for (std::size_t i = 0; i < 144u; ++i) {
        double scale = 0.0;
        for (std::size_t k = 0; k < d; ++k) scale = std::max(scale, std::fabs(near.descriptors[i * d + k]));
        for (std::size_t k = 0; k < d; ++k) {
          ASSERT_NEAR(far.descriptors[i * d + k], near.descriptors[i * d + k], 1e-5 * (1.0 + scale))
              << "atom " << i << " descriptor " << k;
        }
      }
    } else {
      EXPECT_NEAR(far.energies[kStructure], near.energies[kStructure], 1e-3);
    }
  }
}

// The ZBL repulsion of a pair 2e-4 A apart is large and finite, and its
// force is the derivative of the energy: central differences of the
// evaluated energy over steps of 2e-6 A (1% of the distance) along x.
TEST(CloseZblPair, ForceAlongThePairIsTheEnergyDerivative) {
  LoadedModel model(published_model("TiMo-zbl"));
  ASSERT_EQ(model.status(), QVL_STATUS_OK) << model.message();
  const double cutoff = cutoff_of(model.get());
  const auto energy_at = [&](double gap, std::vector<double>* forces) {
    HostBatch batch = batch_with_pair(Layout::same_position, cutoff, Kind::zbl, gap);
    Outputs out(batch.structure_count(), batch.atom_count(), Kind::zbl);
    EXPECT_EQ(call_batch_entry(Entry::force, model.get(), batch, out), QVL_STATUS_OK) << qvl_last_error_message();
    if (forces != nullptr) *forces = out.forces;
    return out.energies[kStructure];
  };
  std::vector<double> forces;
  const double gap = 2e-4;
  const double energy = energy_at(gap, &forces);
  EXPECT_GT(energy, 1e7);
  EXPECT_TRUE(std::isfinite(energy));
  const double h = 2e-6;
  const double derivative = (energy_at(gap + h, nullptr) - energy_at(gap - h, nullptr)) / (2.0 * h);
  // Atom 9 of structure 1 moves along x with the gap; structure 0 has 16 atoms.
  const double force = forces[3 * (16 + 9)];
  EXPECT_GT(force, 1e10);
  EXPECT_NEAR(force, -derivative, 1e-3 * std::fabs(derivative));
}

// Small ZBL models (Ti Mo; H O with charges) with every body value 1e37: the
// descriptor sums overflow single precision and every output comes out not
// finite.
std::string overflowing_zbl_model(Kind kind) {
  const std::string tail = "zbl 1 2\ncutoff 5 4 100 100\nn_max 1 1\nbasis_size 2 2\nl_max 4 2 0\nANN 2 0\n";
  const std::string header = (kind == Kind::zbl_charge ? "nep4_zbl_charge1 2 H O\n" : "nep4_zbl 2 Ti Mo\n") + tail;
  const cuda_backend::ModelProtocol p = qt::read_header(header);
  std::string body;
  for (std::uint64_t i = 0; i < p.total_parameter_count + p.q_scaler_count; ++i) body += "1e37\n";
  return qt::write_temporary_file(std::string("overflowing_zbl_") + std::to_string(static_cast<int>(kind)) + ".txt",
                                  header + body);
}

// Results that are not finite are not reported as a result: the batched and
// structure-by-structure force paths and the charge entry of ZBL models name
// the first structure holding one.
TEST(NonFiniteOutputs, AreRefusedAsRuntimeErrorsNamingTheStructure) {
  struct Case {
    const char* name;
    Kind kind;
    Entry entry;
    cuda_backend::DriverPath path;
  };
  const Case cases[] = {
      {"zbl_batched", Kind::zbl, Entry::force, cuda_backend::DriverPath::automatic},
      {"zbl_per_structure", Kind::zbl, Entry::force, cuda_backend::DriverPath::per_structure},
      {"zbl_charge_entry", Kind::zbl_charge, Entry::charge, cuda_backend::DriverPath::automatic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = overflowing_zbl_model(c.kind);
    LoadedModel model(path);
    ASSERT_EQ(model.status(), QVL_STATUS_OK) << model.message();
    HostBatch batch = batch_with_pair(Layout::same_position, cutoff_of(model.get()), c.kind, 0.5);
    Outputs out(batch.structure_count(), batch.atom_count(), c.kind);
    int status = -1;
    if (c.path == cuda_backend::DriverPath::automatic) {
      status = call_batch_entry(c.entry, model.get(), batch, out);
    } else {
      cuda_backend::CudaModel direct(path);
      status = cuda_backend::evaluate_structure_batch(direct, batch.record(), out.force, c.path);
    }
    EXPECT_EQ(status, QVL_STATUS_RUNTIME_ERROR);
    const std::string message = qvl_last_error_message();
    EXPECT_EQ(message.rfind("structure 0: non-finite ", 0), 0u) << message;
    EXPECT_NE(message.find("; atoms too close together or inputs outside the model's range"), std::string::npos)
        << message;
  }
}

// 3C-SiC compressed to a = 3.0 A passes the density bound but gives every
// atom more neighbours than the SiC model's radial list holds: the batched
// builder names the structure (second of the batch), the atom of smallest
// index in it, its neighbour count and the capacity.
TEST(NeighborOverflow, NamesTheStructureTheAtomItsCountAndTheCapacity) {
  LoadedModel model(published_model("SiC"));
  ASSERT_EQ(model.status(), QVL_STATUS_OK) << model.message();
  qt::ReferenceStructure sic;
  const double a = 3.0;
  const double fcc[4][3] = {{0, 0, 0}, {0, 0.5, 0.5}, {0.5, 0, 0.5}, {0.5, 0.5, 0}};
  for (int sub = 0; sub < 2; ++sub) {
    for (const auto& f : fcc) {
      for (int k = 0; k < 3; ++k) sic.positions.push_back((f[k] + 0.25 * sub) * a);
      sic.types.push_back(sub);
    }
  }
  sic.box = {a, 0, 0, 0, a, 0, 0, 0, a};
  qt::ReferenceStructure sound = sic;
  for (double& x : sound.positions) x *= 4.36 / a;
  for (double& x : sound.box) x *= 4.36 / a;
  HostBatch batch({sound, sic});
  Outputs out(batch.structure_count(), batch.atom_count(), Kind::ordinary);
  EXPECT_EQ(call_batch_entry(Entry::force, model.get(), batch, out), QVL_STATUS_RUNTIME_ERROR);
  const std::string message = qvl_last_error_message();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(message, match,
                               std::regex("batched neighbor list exceeded workspace capacity: structure 1 atom 0 "
                                          "has ([0-9]+) neighbors within the radial cutoff of 6 A; the radial list "
                                          "holds ([0-9]+), as sized by the model's maximum radial neighbor count "
                                          "\\(cutoff line of nep.txt: .*\\): the structure is denser than the "
                                          "model allows; .*raise that count in nep.txt \\(it sizes the lists "
                                          "only\\)")))
      << message;
  EXPECT_GT(std::stoi(match[1]), std::stoi(match[2]));
}

// The copy-out check reads only what the call wrote and names the first
// structure and atom holding a value that is not finite: structures of 2 and
// 3 atoms; magnetic forces of a model without spin are not read.
TEST(OutputChecks, NameTheFirstStructureAndAtomWithAValueThatIsNotFinite) {
  const double nan = std::nan("");
  std::vector<std::int32_t> counts{2, 3}, offsets{0, 2};
  QvlStructureBatch batch{};
  batch.structure_count = 2;
  batch.atom_count = 5;
  batch.atom_counts = counts.data();
  batch.atom_offsets = offsets.data();
  struct Case {
    const char* name;
    std::vector<double> Outputs::*array;
    std::size_t index;
    const char* message;  // empty: accepted
  };
  const std::string cause = "; atoms too close together or inputs outside the model's range";
  const Case cases[] = {
      {"energy", &Outputs::energies, 1, "structure 1: non-finite energy"},
      {"per-atom energy", &Outputs::potentials, 2, "structure 1: non-finite per-atom energy on atom 0"},
      {"force", &Outputs::forces, 3 * 4 + 2, "structure 1: non-finite force on atom 2"},
      {"virial", &Outputs::virials, 8, "structure 0: non-finite virial"},
      {"per-atom virial", &Outputs::atom_virials, 9 * 1 + 4, "structure 0: non-finite per-atom virial on atom 1"},
      {"charge", &Outputs::charges, 3, "structure 1: non-finite charge on atom 1"},
      {"bec", &Outputs::bec, 9 * 2, "structure 1: non-finite Born effective charge on atom 0"},
      {"unwritten magnetic force", &Outputs::mforces, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outputs out(2, 5, Kind::charge);
    out.force.mforces = out.mforces.data();
    (out.*c.array)[c.index] = nan;
    const auto check = [&] { cuda_backend::require_finite_batch_outputs(batch, out.force, false, true, true); };
    if (std::string(c.message).empty()) {
      EXPECT_NO_THROW(check());
      continue;
    }
    try {
      check();
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), c.message + cause);
    }
  }
  std::vector<double> descriptors(3 * 5, 0.5);
  descriptors[3 * 3 + 1] = std::numeric_limits<double>::infinity();
  try {
    cuda_backend::require_finite_descriptors(batch, descriptors.data(), 3);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(error.what(), "structure 1: non-finite descriptor on atom 1" + cause);
  }
}

}  // namespace
}  // namespace quorvel::engine_test
