#pragma once

// Shared pieces of the engine tests: models loaded through the exported C
// interface, batches of structures in caller layout, result buffers, and the
// published models and the reference evaluator.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "quorvel/quorvel.h"
#include "support/crystal.h"
#include "support/nep_reference.h"

namespace quorvel::engine_test {

namespace qt = quorvel::testing;

inline const std::string kShared = QUORVEL_SHARED_DIR;
inline std::string published_model(const std::string& name) { return kShared + "/models/" + name + "/nep.txt"; }

// Small generated two-type models, so that type refusals read as those of the
// published two-type models: a spin model of Fe and Co, and charge models of H
// and O without and with ZBL. Written under the test's scratch folder.
std::string small_spin_model();
std::string small_charge_model();
std::string small_zbl_charge_model();

// A model handle loaded with the "cuda" engine (registered on first use).
class LoadedModel {
 public:
  explicit LoadedModel(const std::string& path);
  ~LoadedModel() { qvl_free_model(handle_); }
  LoadedModel(const LoadedModel&) = delete;
  LoadedModel& operator=(const LoadedModel&) = delete;

  QvlModel* get() const { return handle_; }
  int status() const { return status_; }
  const std::string& message() const { return message_; }

 private:
  QvlModel* handle_ = nullptr;
  int status_ = -1;
  std::string message_;
};

// Structures in the layout of QvlStructureBatch (atoms of structure s follow
// those of the structures before it).
class HostBatch {
 public:
  explicit HostBatch(const std::vector<qt::ReferenceStructure>& structures);

  QvlStructureBatch& record() { return record_; }
  int structure_count() const { return static_cast<int>(counts.size()); }
  int atom_count() const { return static_cast<int>(types.size()); }
  // Points the record at the vectors again after a test changed them.
  void refresh();

  std::vector<std::int32_t> counts, offsets, types, pbc;
  std::vector<double> positions, boxes, spins;

 private:
  QvlStructureBatch record_{};
};

// Output arrays of a force call; `with_optional` asks for every optional
// output of an ordinary model (per-atom potentials and both virials).
struct ForceOutputs {
  ForceOutputs(int structures, int atoms, bool with_optional = true);
  QvlFindForceResult& record() { return record_; }

  std::vector<double> energies, potentials, forces, virials, atom_virials;

 private:
  QvlFindForceResult record_{};
};

// Evaluates a batch with qvl_find_force_batch; fails the test on a status
// other than 0.
ForceOutputs evaluate(QvlModel* model, const std::vector<qt::ReferenceStructure>& structures,
                      bool with_optional = true);

// A bcc/B2 crystal of the given repeats with small random displacements.
qt::ReferenceStructure b2_crystal(std::array<int, 3> repeats, double a, std::uint64_t seed, double jitter = 0.08);

// The structure with its second lattice vector replaced by a2 + k a1: the
// same lattice and the same atoms, written in another basis.
qt::ReferenceStructure skewed(qt::ReferenceStructure s, double k);

// Number of live device allocations (both allocators) of the CPU device layer.
std::size_t live_device_allocations();

// Cancels `model` (qvl_cancel_model) right after the nth device launch from
// now, through the CPU device layer's launch hook, so that a call stops at
// a chosen point; the destructor removes the hook and resets the flag
// (which clears the thread's last error: read it before). One at a time.
class CancelAfterLaunches {
 public:
  CancelAfterLaunches(QvlModel* model, std::uint64_t nth);
  ~CancelAfterLaunches();
  CancelAfterLaunches(const CancelAfterLaunches&) = delete;
  CancelAfterLaunches& operator=(const CancelAfterLaunches&) = delete;

 private:
  static void on_launch(void* self);
  QvlModel* model_;
  std::uint64_t remaining_;
};

// The entries a structure batch goes through: forces, charges, descriptors.
enum class BatchEntry { force, charge, descriptors };

// Room for every output the batch entries write, each value set to `fill`;
// the force record hands over the charge and Born-effective-charge arrays
// only for charge models and the magnetic forces only for spin models.
struct EntryOutputs {
  static constexpr int kDescriptorColumns = 256;
  EntryOutputs(int structures, int atoms, bool charge, bool spin, double fill = 0.0);
  EntryOutputs(const EntryOutputs&) = delete;
  EntryOutputs& operator=(const EntryOutputs&) = delete;

  std::vector<double> energies, potentials, forces, virials, atom_virials, charges, bec, mforces, descriptors;
  QvlFindForceResult force{};
  QvlFindDescriptorResult descriptor{};
};

int call_batch_entry(BatchEntry entry, QvlModel* model, HostBatch& batch, EntryOutputs& out);

}  // namespace quorvel::engine_test
