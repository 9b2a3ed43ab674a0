/*
 * Moves batch results between host arrays and out of a workspace. HostResultBuffers allocates host
 * arrays only for the outputs a request asks for, and points a result record at them. result_from
 * shifts a record to a later structure and atom. copy_structure_results copies the first
 * structures' values and atom rows from one record to another. copy_batch_outputs pulls device
 * outputs into a record with blocking cudaMemcpy calls. Every offset is a width (1, 3 or 9 values)
 * times an atom or structure index.
 */
#include "cuda_backend/batch_results.h"

#include <algorithm>
#include <stdexcept>

#include "cuda_backend/cuda_check.h"
#include "cuda_backend/cuda_engine.h"
#include "cuda_backend/host_memory.h"

namespace quorvel::cuda_backend {
namespace {

// A zero count returns before the device pointer is examined, so an absent device array is an
// error only when something would be read. On failure, cudaGetLastError clears the pending error
// before the throw, so it is not reported again by a later check.
void copy_out(double* host, const double* device, std::size_t count, const char* message) {
  if (count == 0) return;
  if (device == nullptr || cudaMemcpy(host, device, count * sizeof(double), cudaMemcpyDeviceToHost) != cudaSuccess) {
    (void)cudaGetLastError();
    throw std::runtime_error(message);
  }
}

}  // namespace

// Sizes come from the counts given here. An array is allocated only when the matching pointer of
// `wanted` is non-null; the others stay null in the record.
HostResultBuffers::HostResultBuffers(const QvlFindForceResult& wanted, int structure_count, int atom_count) {
  const std::size_t s = static_cast<std::size_t>(structure_count);
  const std::size_t a = static_cast<std::size_t>(atom_count);
  auto make = [](std::vector<double>& storage, const double* want, std::size_t count, const char* name) -> double* {
    if (want == nullptr) return nullptr;
    assign_host(storage, count, "the host copy of the results", name, 0.0);
    return storage.data();
  };
  record_.structure_energies = make(structure_energies_, wanted.structure_energies, s, "structure_energies");
  record_.per_atom_potentials = make(per_atom_potentials_, wanted.per_atom_potentials, a, "per_atom_potentials");
  record_.forces = make(forces_, wanted.forces, 3 * a, "forces");
  record_.structure_virials = make(structure_virials_, wanted.structure_virials, 9 * s, "structure_virials");
  record_.per_atom_virials = make(per_atom_virials_, wanted.per_atom_virials, 9 * a, "per_atom_virials");
  record_.charges = make(charges_, wanted.charges, a, "charges");
  record_.bec = make(bec_, wanted.bec, 9 * a, "bec");
  record_.mforces = make(mforces_, wanted.mforces, 3 * a, "mforces");
  record_.spin_transfer = make(spin_transfer_, wanted.spin_transfer, 9 * a, "spin_transfer");
}

// Every array pointer is shared with `batch` and atom_count is unchanged, so later structures stay
// in the arrays, merely unread.
QvlStructureBatch first_structures(const QvlStructureBatch& batch, int count) {
  QvlStructureBatch first = batch;
  first.structure_count = count;
  return first;
}

// Each structure's atoms sit at the same offsets in both arrays, so rows are copied position for
// position. For example, width 3 with offset 10 and 4 atoms copies values 30 to 41. Atoms outside
// these ranges are left untouched in `to`.
void copy_structure_rows(const double* from, const QvlStructureBatch& batch, int count, std::size_t width, double* to) {
  if (from == nullptr || to == nullptr) return;
  for (int s = 0; s < count; ++s) {
    const std::size_t first = width * static_cast<std::size_t>(batch.atom_offsets[s]);
    const std::size_t values = width * static_cast<std::size_t>(batch.atom_counts[s]);
    std::copy(from + first, from + first + values, to + first);
  }
}

void copy_structure_results(const QvlFindForceResult& from, const QvlStructureBatch& batch, int count,
                            QvlFindForceResult& to) {
  // Per-structure arrays start at structure 0, so the first `count` structures form one block of
  // width * count values.
  const auto per_structure = [count](const double* source, std::size_t width, double* target) {
    if (source == nullptr || target == nullptr) return;
    std::copy(source, source + width * static_cast<std::size_t>(count), target);
  };
  per_structure(from.structure_energies, 1, to.structure_energies);
  per_structure(from.structure_virials, 9, to.structure_virials);
  copy_structure_rows(from.per_atom_potentials, batch, count, 1, to.per_atom_potentials);
  copy_structure_rows(from.forces, batch, count, 3, to.forces);
  copy_structure_rows(from.per_atom_virials, batch, count, 9, to.per_atom_virials);
  copy_structure_rows(from.charges, batch, count, 1, to.charges);
  copy_structure_rows(from.bec, batch, count, 9, to.bec);
  copy_structure_rows(from.mforces, batch, count, 3, to.mforces);
  copy_structure_rows(from.spin_transfer, batch, count, 9, to.spin_transfer);
}

// Returns pointers into the same storage, not copies. For example, forces of result_from(r, s,
// a)[0] is forces of r at 3 * a.
QvlFindForceResult result_from(const QvlFindForceResult& r, std::size_t s, std::size_t a) {
  auto at = [](double* p, std::size_t offset) { return p != nullptr ? p + offset : nullptr; };
  QvlFindForceResult out{};
  out.structure_energies = at(r.structure_energies, s);
  out.per_atom_potentials = at(r.per_atom_potentials, a);
  out.forces = at(r.forces, 3 * a);
  out.structure_virials = at(r.structure_virials, 9 * s);
  out.per_atom_virials = at(r.per_atom_virials, 9 * a);
  out.charges = at(r.charges, a);
  out.bec = at(r.bec, 9 * a);
  out.mforces = at(r.mforces, 3 * a);
  out.spin_transfer = at(r.spin_transfer, 9 * a);
  return out;
}

// Energies and forces are copied without a null check on the result side. The other outputs are
// copied only when the caller's array exists and, for spin and charge outputs, when the flag says
// the model produces them.
void copy_batch_outputs(const DeviceWorkspaceView& view, int structure_count, int atom_count, int first_structure,
                        int first_atom, bool spin, bool charge, QvlFindForceResult& result) {
  const std::size_t s = static_cast<std::size_t>(structure_count);
  const std::size_t a = static_cast<std::size_t>(atom_count);
  const std::size_t so = static_cast<std::size_t>(first_structure);
  const std::size_t ao = static_cast<std::size_t>(first_atom);
  copy_out(result.structure_energies + so, view.structure_energy, s, "failed to copy CUDA structure energies");
  copy_out(result.forces + 3 * ao, view.output_forces_aos3, 3 * a, "failed to copy CUDA forces");
  if (result.per_atom_potentials != nullptr) {
    copy_out(result.per_atom_potentials + ao, view.potential, a, "failed to copy CUDA per-atom potentials");
  }
  if (result.per_atom_virials != nullptr) {
    copy_out(result.per_atom_virials + 9 * ao, view.output_virials_per_atom_row_major9, 9 * a,
             "failed to copy CUDA per-atom virials");
  }
  if (result.structure_virials != nullptr) {
    copy_out(result.structure_virials + 9 * so, view.structure_virial_row_major9, 9 * s,
             "failed to copy CUDA structure virials");
  }
  if (spin && result.spin_transfer != nullptr) {
    const std::size_t capacity = static_cast<std::size_t>(view.atom_capacity);
    require(view.spin_transfer_soa9 != nullptr, "workspace missing spin-transfer output");
    // On the device, component k of atom j is at k * capacity + j. The whole 9 * capacity block is
    // copied and then transposed. For example, with capacity 100, component 4 of atom 7 is read at
    // 407 and written to 9 * (first_atom + 7) + 4.
    const std::vector<float> transfer =
        copy_device_floats(view.spin_transfer_soa9, 9 * capacity, "the host copy of the device spin transfer");
    for (std::size_t j = 0; j < a; ++j) {
      for (std::size_t k = 0; k < 9; ++k) {
        result.spin_transfer[9 * (ao + j) + k] = static_cast<double>(transfer[k * capacity + j]);
      }
    }
  }
  if (charge && result.charges != nullptr) {
    copy_out(result.charges + ao, view.charge, a, "failed to copy CUDA per-atom charges");
  }
  if (spin && result.mforces != nullptr) {
    copy_out(result.mforces + 3 * ao, view.output_mforces_aos3, 3 * a, "failed to copy CUDA mforces");
  }
}

}  // namespace quorvel::cuda_backend
