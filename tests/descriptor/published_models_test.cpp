// Published, trained models through descriptors and network: crystals of
// their elements against the reference evaluator, and the MoSiN model's
// authors' own predicted energies for its 308 training structures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cuda_backend/angular_descriptor.h"
#include "cuda_backend/ann_energy.h"
#include "descriptor_test_support.h"
#include "support/crystal.h"
#include "support/extxyz.h"
#include "support/synthetic_model.h"

namespace quorvel::cuda_backend::test {
namespace {

// Root folder for the models and reference data below; each table entry and the MoSiN folder are
// joined under it with "/".
const std::string kShared = QUORVEL_SHARED_DIR;

// The model file with its ZBL line removed and its variant renamed from
// nep4_zbl to nep4: the same network and descriptors without the ZBL term,
// which a later stage adds.
std::string without_zbl(const std::string& path, const std::string& name) {
  // Binary mode keeps any carriage return inside each line, so it is written back unchanged. If
  // the file cannot be opened, the loop never runs and an empty copy is written.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    // Only the first line is searched for the variant name. replace(at, 8, ...) swaps exactly the
    // eight characters of "nep4_zbl", so the rest of that header line is kept as it was.
    if (first) {
      const std::size_t at = line.find("nep4_zbl");
      if (at != std::string::npos) line.replace(at, 8, "nep4");
      first = false;
    } else if (line.rfind("zbl", 0) == 0) {
      continue;
    }
    out << line << '\n';
  }
  // The crystal's name is the temporary file's name, so each parameterised case gets its own copy.
  // The returned value is what TestModel receives as the reference's model path.
  return qt::write_temporary_file(name, out.str());
}

// With zbl set, the library reads the published file as is, while the reference reads the copy
// from without_zbl.
struct PublishedCrystal {
  std::string name;
  std::string model;  // under the shared folder
  bool zbl;
  qt::CrystalSpec crystal;
};

// Lets gtest print a parameter by its name in failure messages.
std::ostream& operator<<(std::ostream& out, const PublishedCrystal& c) { return out << c.name; }

class PublishedModel : public DeviceStageTest, public ::testing::WithParamInterface<PublishedCrystal> {};

TEST_P(PublishedModel, CrystalAgainstReference) {
  const PublishedCrystal& c = GetParam();
  const std::string path = kShared + "/" + c.model;
  // The library always loads the published file. Only the reference gets the stripped copy, since
  // the comparison covers descriptors and network without the ZBL term.
  const TestModel model(path, c.zbl ? without_zbl(path, c.name) : path);
  const ModelProtocol& p = model.protocol();
  const qt::ReferenceStructure s = qt::make_crystal(c.crystal);
  const std::array<double, 3> thickness = qt::cell_thickness(s.box);
  // The thinnest lattice direction must span twice the larger cutoff. Otherwise the test stops
  // before anything is staged.
  ASSERT_GE(*std::min_element(thickness.begin(), thickness.end()), 2 * p.cutoff_max) << "crystal too thin";

  // Lists from the cell-list builder.
  StagedBatch batch(p, {s});
  // Lists come from the device cell-list builder. With one structure, the single-box entry is
  // used, and the same box from simulation_box_of is passed on to the descriptor core with the
  // single_box topology.
  batch.build_neighbor_lists_on_device(p);
  build_descriptor_core_from_positions_on_device(p, batch.atom_count(), simulation_box_of(s), model.device,
                                                 batch.workspace(), DescriptorCoreTopology::single_box);
  // The network reads the descriptors that the previous call left in the same workspace, so it
  // must run after the descriptor core.
  evaluate_ann_energy_on_device(p, batch.atom_count(), model.device, batch.workspace());
  const qt::ReferenceResult expected = qt::evaluate_reference(model.reference, s);
  // Structure 0 with with_network true checks descriptors, per-atom energies and fp, each against
  // its own suite tolerance.
  const OracleDeviations d = compare_with_reference(model, batch, 0, expected, true, c.name);
  std::cout << "[ deviation ] " << c.name << " (" << s.atom_count() << " atoms): descriptor " << d.descriptor.absolute
            << " (" << d.descriptor.ratio << " of tolerance), energy " << d.energy.absolute << " eV ("
            << d.energy.ratio << "), fp " << d.fp.absolute << " (" << d.fp.ratio << ")\n";
}

// Sensible crystals of each model's elements, a few hundred atoms, slightly
// disordered, at least twice the larger cutoff thick.
INSTANTIATE_TEST_SUITE_P(
    Crystals, PublishedModel,
    ::testing::Values(
        PublishedCrystal{"CuMo_B2", "models/CuMo/nep.txt", false,
                         {qt::CrystalLattice::bcc, 3.05, {5, 5, 5}, {0, 1}, 0.08, 1}},
        PublishedCrystal{"CuO_rocksalt", "models/CuO-zbl/nep.txt", true,
                         {qt::CrystalLattice::rocksalt, 4.25, {3, 3, 3}, {0, 1}, 0.08, 2}},
        PublishedCrystal{"TiMo_B2", "models/TiMo-zbl/nep.txt", true,
                         {qt::CrystalLattice::bcc, 3.2, {6, 6, 6}, {0, 1}, 0.08, 3}},
        PublishedCrystal{"SiC_zincblende", "models/SiC/nep.txt", false,
                         {qt::CrystalLattice::diamond, 4.36, {3, 3, 3}, {0, 1}, 0.06, 4}},
        PublishedCrystal{"ScF3_perovskite", "models/ScF3/nep.txt", false,
                         {qt::CrystalLattice::perovskite_reo3, 4.01, {5, 5, 5}, {1, 0}, 0.06, 5}},
        PublishedCrystal{"MoSiN_rocksalt", "refdata/MoSiN-train/nep.txt", false,
                         {qt::CrystalLattice::rocksalt, 4.3, {3, 3, 3}, {0, 2}, 0.06, 6}}),
    [](const ::testing::TestParamInfo<PublishedCrystal>& info) { return info.param.name; });

// Takes the first whitespace-separated number on each line and skips lines that do not start with
// one. A missing file yields an empty vector, which the size check in the test then rejects.
std::vector<double> first_column(const std::string& path) {
  std::ifstream in(path);
  std::vector<double> values;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    double value;
    if (words >> value) values.push_back(value);
  }
  return values;
}

// The bool parameter picks the list source: true for the batched cell-list builder, false for
// lists uploaded from the host search.
class MoSiNPublished : public DeviceStageTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MoSiNPublished, EveryPredictedEnergyPerAtom) {
  // Each thin training cell is replicated to at least twice the 6 A cutoff;
  // all 308 supercells (57533 atoms) go through descriptors and network as
  // one batch, with lists from the batched cell-list builder or from the
  // thin cells' own neighbours. The authors' predictions carry about six
  // significant digits.
  const bool builder = GetParam();
  const std::string folder = kShared + "/refdata/MoSiN-train/";
  const TestModel model(folder + "nep.txt");
  const ModelProtocol& p = model.protocol();
  const std::vector<qt::ExtxyzFrame> frames = qt::read_extxyz(folder + "train.xyz");
  const std::vector<double> predicted = first_column(folder + "energy_train.out");
  ASSERT_EQ(frames.size(), 308u);
  ASSERT_EQ(predicted.size(), frames.size());

  std::vector<qt::ReferenceStructure> supercells;
  NeighborLists lists;
  int offset = 0;
  for (const qt::ExtxyzFrame& frame : frames) {
    // Element symbols of the frame are mapped to type indices through the reference model's
    // element list.
    const qt::ReferenceStructure thin = qt::to_reference_structure(frame, model.reference.element_symbols);
    const std::array<int, 3> reps = replication_for_thickness(thin, 2 * p.cutoff_max);
    supercells.push_back(qt::replicate(thin, reps[0], reps[1], reps[2]));
    // These lists number atoms from 0 within one supercell. The loop below shifts every neighbour
    // index by the atoms of the supercells already appended. For example, if the first supercell
    // has 200 atoms, neighbour 5 of the second becomes 205.
    NeighborLists own = replicated_neighbor_lists(thin, reps, p.cutoff_radial, p.cutoff_angular);
    for (auto* rows : {&own.radial, &own.angular}) {
      for (std::vector<int>& row : *rows) {
        for (int& j : row) j += offset;
      }
    }
    // Rows are appended in supercell order, so a row's position is its atom's global index, with
    // the supercells' atoms following one another.
    lists.radial.insert(lists.radial.end(), own.radial.begin(), own.radial.end());
    lists.angular.insert(lists.angular.end(), own.angular.begin(), own.angular.end());
    // The offset grows by the replicated atom count, not the thin cell's, because the batch holds
    // the supercells.
    offset += static_cast<int>(supercells.back().atom_count());
  }
  StagedBatch batch(p, supercells);
  if (builder) {
    batch.build_neighbor_lists_on_device(p);
  } else {
    batch.upload_neighbor_lists(p, lists);
  }
  build_descriptor_core_from_positions_on_device(p, batch.atom_count(), SimulationBox{}, model.device,
                                                 batch.workspace(), DescriptorCoreTopology::batched);
  evaluate_ann_energy_on_device(p, batch.atom_count(), model.device, batch.workspace());
  // Per-atom energies of the whole batch, read back in doubles.
  const std::vector<double> energy = batch.potential();

  double worst = 0.0;
  std::size_t worst_structure = 0;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    double sum = 0.0;
    const int n = static_cast<int>(supercells[f].atom_count());
    for (int i = 0; i < n; ++i) sum += energy[batch.offset(f) + i];
    // Replicating a periodic cell leaves the energy per atom unchanged, so the supercell average
    // is compared directly with the prediction for the thin training cell.
    const double per_atom = sum / n;
    EXPECT_NEAR(per_atom, predicted[f], 2e-5) << "structure " << f;
    // Only the single largest deviation and its structure are kept for the summary line; every
    // structure has already been checked by EXPECT_NEAR.
    if (std::fabs(per_atom - predicted[f]) > worst) {
      worst = std::fabs(per_atom - predicted[f]);
      worst_structure = f;
    }
  }
  std::cout << "[ deviation ] MoSiN (" << (builder ? "builder" : "host") << " lists): largest |energy per atom - published| " << worst << " eV/atom (structure "
            << worst_structure << ") over " << frames.size() << " structures, " << batch.atom_count() << " atoms\n";
}

// Each list source runs as its own named case: host_lists for false and builder_lists for true.
INSTANTIATE_TEST_SUITE_P(ListSources, MoSiNPublished, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "builder_lists" : "host_lists";
                         });

}  // namespace
}  // namespace quorvel::cuda_backend::test
