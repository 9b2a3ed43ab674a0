// Atoms at distance 0 and outputs that are not finite, through the exported
// batch entries: two distinct atoms at the same position (directly, through a
// periodic image, or in a thin cell evaluated as its supercell) are refused
// by every entry with one status and a message naming the structure and both
// atoms; a pair 1e-6 A apart still evaluates; no entry reports success with
// a value that is not finite.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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
enum class Layout { same_position, periodic_image, thin_cell };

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

// Atoms 3 and 9 of structure 1 are the pair.
constexpr int kStructure = 1;
constexpr int kFirst = 3;
constexpr int kSecond = 9;
constexpr double kLattice = 3.0;

// Two structures of a B2 crystal, thick enough for the cutoff unless the
// layout asks for a thin one. Atom 9 of structure 1 sits `gap` A along x from
// atom 3, or from atom 3's image one second lattice vector away; for that
// layout structure 1 is a triclinic cell of 16 A whose second lattice vector
// is (2, 16, 0), so that its inverse, atom 3 (moved to a multiple of 1/64 A)
// and the image are exact and the pair is at distance 0 in the search's
// arithmetic too.
HostBatch batch_with_pair(Layout layout, double cutoff, Kind kind, double gap) {
  const int thick = static_cast<int>(std::floor(2.0 * cutoff / kLattice)) + 1;
  qt::ReferenceStructure first = b2_crystal({2, 2, 2}, kLattice, 3);
  qt::ReferenceStructure second;
  switch (layout) {
    case Layout::same_position:
      second = b2_crystal({thick, thick, thick}, kLattice, 4);
      break;
    case Layout::periodic_image:
      second = skewed(b2_crystal({4, 4, 4}, 4.0, 4), 0.125);
      break;
    case Layout::thin_cell:
      second = b2_crystal({2, 2, 2}, kLattice, 4);
      break;
  }
  double* a = second.positions.data() + 3 * kFirst;
  double* b = second.positions.data() + 3 * kSecond;
  for (int k = 0; k < 3; ++k) {
    double image = 0.0;
    if (layout == Layout::periodic_image) {
      a[k] = std::round(a[k] * 64.0) / 64.0;
      image = second.box[static_cast<std::size_t>(3 * k + 1)];
    }
    b[k] = a[k] + image;
  }
  b[0] += gap;
  HostBatch batch({first, second});
  if (kind == Kind::spin) batch.spins.assign(3 * batch.types.size(), 0.5);
  batch.refresh();
  return batch;
}

// Every output a call can write, for the kind of model.
struct Outputs : EntryOutputs {
  Outputs(int structures, int atoms, Kind kind)
      : EntryOutputs(structures, atoms, kind == Kind::charge || kind == Kind::zbl_charge, kind == Kind::spin) {}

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
};

struct EntryCase {
  const char* name;
  Kind kind;
  Entry entry;
};

// The batched path (ordinary and ZBL models), the structure-by-structure
// paths (spin and charge models) and the descriptor path.
const EntryCase kEntries[] = {
    {"ordinary_force", Kind::ordinary, Entry::force},   {"zbl_force", Kind::zbl, Entry::force},
    {"spin_force", Kind::spin, Entry::force},           {"charge_entry", Kind::charge, Entry::charge},
    {"descriptors", Kind::ordinary, Entry::descriptors}, {"spin_descriptors", Kind::spin, Entry::descriptors},
};

const Layout kLayouts[] = {Layout::same_position, Layout::periodic_image, Layout::thin_cell};

const char* layout_name(Layout layout) {
  switch (layout) {
    case Layout::same_position:
      return "same_position";
    case Layout::periodic_image:
      return "periodic_image";
    case Layout::thin_cell:
      return "thin_cell";
  }
  return "";
}

class CoincidentAtoms : public ::testing::TestWithParam<std::tuple<EntryCase, Layout>> {};

TEST_P(CoincidentAtoms, AreRefusedNamingTheStructureAndBothAtoms) {
  const auto& [c, layout] = GetParam();
  LoadedModel model(model_path(c.kind));
  ASSERT_EQ(model.status(), QVL_STATUS_OK) << model.message();
  ASSERT_LE(info_of(model.get()).descriptor_dim, kDescriptorColumns);
  HostBatch batch = batch_with_pair(layout, cutoff_of(model.get()), c.kind, 0.0);
  Outputs out(batch.structure_count(), batch.atom_count(), c.kind);
  EXPECT_EQ(call_batch_entry(c.entry, model.get(), batch, out), QVL_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(qvl_last_error_message(),
               ("structure " + std::to_string(kStructure) + ": atoms " + std::to_string(kFirst) + " and " +
                std::to_string(kSecond) +
                " are at the same position (distance 0, periodic images included); remove the duplicate atom")
                   .c_str());
}

TEST_P(CoincidentAtoms, APairOneMicroAngstromApartStillEvaluates) {
  const auto& [c, layout] = GetParam();
  LoadedModel model(model_path(c.kind));
  ASSERT_EQ(model.status(), QVL_STATUS_OK) << model.message();
  const int dim = info_of(model.get()).descriptor_dim;
  ASSERT_LE(dim, kDescriptorColumns);
  HostBatch batch = batch_with_pair(layout, cutoff_of(model.get()), c.kind, 1e-6);
  Outputs out(batch.structure_count(), batch.atom_count(), c.kind);
  ASSERT_EQ(call_batch_entry(c.entry, model.get(), batch, out), QVL_STATUS_OK) << qvl_last_error_message();
  EXPECT_TRUE(out.finite(c.entry, batch.atom_count(), dim));
}

INSTANTIATE_TEST_SUITE_P(Rows, CoincidentAtoms, ::testing::Combine(::testing::ValuesIn(kEntries),
                                                                   ::testing::ValuesIn(kLayouts)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  layout_name(std::get<1>(info.param));
                         });

// The ZBL repulsion of a pair 1e-6 A apart is large and finite, and its
// force is the derivative of the energy: central differences of the
// evaluated energy over steps of 1e-8 A (1% of the distance) along x.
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
  const double gap = 1e-6;
  const double energy = energy_at(gap, &forces);
  EXPECT_GT(energy, 1e9);
  EXPECT_TRUE(std::isfinite(energy));
  const double h = 1e-8;
  const double derivative = (energy_at(gap + h, nullptr) - energy_at(gap - h, nullptr)) / (2.0 * h);
  // Atom 9 of structure 1 moves along x with the gap; structure 0 has 16 atoms.
  const double force = forces[3 * (16 + kSecond)];
  EXPECT_GT(force, 1e15);
  EXPECT_NEAR(force, -derivative, 1e-3 * std::fabs(derivative));
}

// A pair so close that the ZBL terms overflow is not reported as a result:
// the batched and structure-by-structure force paths and the charge entry.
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
    LoadedModel model(model_path(c.kind));
    ASSERT_EQ(model.status(), QVL_STATUS_OK) << model.message();
    HostBatch batch = batch_with_pair(Layout::same_position, cutoff_of(model.get()), c.kind, 1e-12);
    Outputs out(batch.structure_count(), batch.atom_count(), c.kind);
    int status = -1;
    if (c.path == cuda_backend::DriverPath::automatic) {
      status = call_batch_entry(c.entry, model.get(), batch, out);
    } else {
      cuda_backend::CudaModel direct(model_path(c.kind));
      status = cuda_backend::evaluate_structure_batch(direct, batch.record(), out.force, c.path);
    }
    EXPECT_EQ(status, QVL_STATUS_RUNTIME_ERROR);
    const std::string message = qvl_last_error_message();
    EXPECT_EQ(message.rfind("structure 1: non-finite ", 0), 0u) << message;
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
