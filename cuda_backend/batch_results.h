#pragma once

// Results of a structure batch on their way from a workspace to the caller:
// host arrays shaped like a result record, the record seen from a structure
// and atom onwards, and the blocking copies out of a workspace. Host code
// only.

#include <vector>

#include "cuda_backend/device_workspace.h"
#include "quorvel/quorvel.h"

namespace quorvel::cuda_backend {

// Host arrays shaped for the outputs of a (replicated) batch that `wanted`
// asks for, and a result record pointing at them. An array that cannot be
// allocated raises "cannot allocate the host copy of the results: <field>,
// <bytes> bytes of host memory".
class HostResultBuffers {
 public:
  HostResultBuffers(const QvlFindForceResult& wanted, int structure_count, int atom_count);
  HostResultBuffers(const HostResultBuffers&) = delete;
  HostResultBuffers& operator=(const HostResultBuffers&) = delete;
  QvlFindForceResult& record() { return record_; }

 private:
  std::vector<double> structure_energies_, per_atom_potentials_, forces_, structure_virials_, per_atom_virials_,
      charges_, bec_, mforces_, spin_transfer_;
  QvlFindForceResult record_{};
};

// Structures 0 .. count - 1 of `batch` as a batch record (the same arrays,
// a smaller structure count).
QvlStructureBatch first_structures(const QvlStructureBatch& batch, int count);

// Copies the results of structures 0 .. count - 1 of `batch` from `from` into
// `to` (both indexed like `batch`): each structure's values and its atoms'
// rows, for every array both records give.
void copy_structure_results(const QvlFindForceResult& from, const QvlStructureBatch& batch, int count,
                            QvlFindForceResult& to);

// The rows of structures 0 .. count - 1 of `batch` from `from` into `to`,
// `width` values per atom.
void copy_structure_rows(const double* from, const QvlStructureBatch& batch, int count, std::size_t width, double* to);

// The result record seen from structure `s` and atom `a` onwards (null
// arrays stay null).
QvlFindForceResult result_from(const QvlFindForceResult& r, std::size_t s, std::size_t a);

// Copies results of `structure_count` structures and `atom_count` atoms out
// of a workspace into `result`, starting at structure `first_structure` and
// atom `first_atom` of its arrays: energies and forces, then the optional
// per-atom potentials, per-atom virials, structure virials; with `spin` the
// spin transfer and magnetic forces; with `charge` the charges. Blocking
// copies; failures raise std::runtime_error.
void copy_batch_outputs(const DeviceWorkspaceView& view, int structure_count, int atom_count, int first_structure,
                        int first_atom, bool spin, bool charge, QvlFindForceResult& result);

}  // namespace quorvel::cuda_backend
