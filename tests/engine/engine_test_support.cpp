#include "engine_test_support.h"

#include "cpu_device/testing.h"
#include "model_file/model_test_support.h"
#include "support/synthetic_model.h"

namespace quorvel::engine_test {

namespace {
const std::string kSmallModelTail = "cutoff 5 4 100 100\nn_max 1 1\nbasis_size 2 2\nl_max 4 2 0\nANN 2 0\n";
}  // namespace

std::string small_spin_model() {
  return testing::write_temporary_file(
      "small_spin.txt", testing::numbered_model("nep4_spin 2 Fe Co\nspin_mode 1 3\nspin_compress 2\n"
                                                "spin_basis_size 3\nspin_baseline 0.5 -0.25\n" + kSmallModelTail));
}

std::string small_charge_model() {
  return testing::write_temporary_file("small_charge.txt",
                                       testing::numbered_model("nep4_charge1 2 H O\n" + kSmallModelTail));
}

std::string small_zbl_charge_model() {
  return testing::write_temporary_file("small_zbl_charge.txt",
                                       testing::numbered_model("nep4_zbl_charge1 2 H O\nzbl 1 2\n" + kSmallModelTail));
}

LoadedModel::LoadedModel(const std::string& path) {
  EXPECT_EQ(qvl_register_cuda_engine(), 1);
  status_ = qvl_load_model("cuda", path.c_str(), &handle_);
  message_ = qvl_last_error_message();
}

HostBatch::HostBatch(const std::vector<qt::ReferenceStructure>& structures) {
  for (const qt::ReferenceStructure& s : structures) {
    offsets.push_back(static_cast<std::int32_t>(types.size()));
    counts.push_back(static_cast<std::int32_t>(s.atom_count()));
    for (int t : s.types) types.push_back(t);
    positions.insert(positions.end(), s.positions.begin(), s.positions.end());
    boxes.insert(boxes.end(), s.box.begin(), s.box.end());
    for (int k = 0; k < 3; ++k) pbc.push_back(1);
  }
  refresh();
}

void HostBatch::refresh() {
  record_.structure_count = static_cast<std::int32_t>(counts.size());
  record_.atom_count = static_cast<std::int32_t>(types.size());
  record_.atom_counts = counts.data();
  record_.atom_offsets = offsets.data();
  record_.types = types.data();
  record_.positions = positions.data();
  record_.spins = spins.empty() ? nullptr : spins.data();
  record_.boxes = boxes.data();
  record_.pbc = pbc.data();
}

ForceOutputs::ForceOutputs(int structures, int atoms, bool with_optional)
    : energies(structures, -999.0), forces(3 * static_cast<std::size_t>(atoms), -999.0) {
  record_.structure_energies = energies.data();
  record_.forces = forces.data();
  if (with_optional) {
    potentials.assign(atoms, -999.0);
    virials.assign(9 * static_cast<std::size_t>(structures), -999.0);
    atom_virials.assign(9 * static_cast<std::size_t>(atoms), -999.0);
    record_.per_atom_potentials = potentials.data();
    record_.structure_virials = virials.data();
    record_.per_atom_virials = atom_virials.data();
  }
}

ForceOutputs evaluate(QvlModel* model, const std::vector<qt::ReferenceStructure>& structures, bool with_optional) {
  HostBatch batch(structures);
  ForceOutputs out(batch.structure_count(), batch.atom_count(), with_optional);
  const int status = qvl_find_force_batch(model, &batch.record(), &out.record());
  EXPECT_EQ(status, QVL_STATUS_OK) << qvl_last_error_message();
  return out;
}

qt::ReferenceStructure b2_crystal(std::array<int, 3> repeats, double a, std::uint64_t seed, double jitter) {
  qt::CrystalSpec spec;
  spec.lattice = qt::CrystalLattice::bcc;
  spec.lattice_constant = a;
  spec.repeats = repeats;
  spec.sublattice_types = {0, 1};
  spec.jitter = jitter;
  spec.seed = seed;
  return qt::make_crystal(spec);
}

qt::ReferenceStructure skewed(qt::ReferenceStructure s, double k) {
  for (int row = 0; row < 3; ++row) s.box[static_cast<std::size_t>(3 * row + 1)] += k * s.box[static_cast<std::size_t>(3 * row)];
  return s;
}

std::size_t live_device_allocations() {
  using cpu_device::testing::Allocator;
  return cpu_device::testing::live_allocations(Allocator::ordinary) +
         cpu_device::testing::live_allocations(Allocator::stream_ordered);
}

CancelAfterLaunches::CancelAfterLaunches(QvlModel* model, std::uint64_t nth) : model_(model), remaining_(nth) {
  cpu_device::testing::set_launch_hook(&CancelAfterLaunches::on_launch, this);
}

CancelAfterLaunches::~CancelAfterLaunches() {
  cpu_device::testing::set_launch_hook(nullptr, nullptr);
  qvl_reset_cancel(model_);
}

void CancelAfterLaunches::on_launch(void* self) {
  auto& cancel = *static_cast<CancelAfterLaunches*>(self);
  if (cancel.remaining_ > 0 && --cancel.remaining_ == 0) qvl_cancel_model(cancel.model_);
}

EntryOutputs::EntryOutputs(int structures, int atoms, bool charge, bool spin, double fill)
    : energies(structures, fill),
      potentials(atoms, fill),
      forces(3 * static_cast<std::size_t>(atoms), fill),
      virials(9 * static_cast<std::size_t>(structures), fill),
      atom_virials(9 * static_cast<std::size_t>(atoms), fill),
      charges(atoms, fill),
      bec(9 * static_cast<std::size_t>(atoms), fill),
      mforces(3 * static_cast<std::size_t>(atoms), fill),
      descriptors(kDescriptorColumns * static_cast<std::size_t>(atoms), fill) {
  force.structure_energies = energies.data();
  force.per_atom_potentials = potentials.data();
  force.forces = forces.data();
  force.structure_virials = virials.data();
  force.per_atom_virials = atom_virials.data();
  if (charge) {
    force.charges = charges.data();
    force.bec = bec.data();
  }
  if (spin) force.mforces = mforces.data();
  descriptor.descriptors = descriptors.data();
}

int call_batch_entry(BatchEntry entry, QvlModel* model, HostBatch& batch, EntryOutputs& out) {
  switch (entry) {
    case BatchEntry::force:
      return qvl_find_force_batch(model, &batch.record(), &out.force);
    case BatchEntry::charge:
      return qvl_find_charge_batch(model, &batch.record(), &out.force);
    case BatchEntry::descriptors:
      return qvl_find_descriptors(model, &batch.record(), &out.descriptor);
  }
  return -1;
}

}  // namespace quorvel::engine_test
