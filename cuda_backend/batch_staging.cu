#include "cuda_backend/batch_staging.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cuda_backend/host_memory.h"
#include "cuda_backend/staging_common.cuh"

namespace quorvel::cuda_backend {
namespace {

// One block per structure: writes the structure index into each of its atoms.
__global__ void stage_atom_to_structure(int structure_count, const std::int32_t* counts,
                                        const std::int32_t* offsets, std::int32_t* atom_to_structure) {
  const int s = static_cast<int>(blockIdx.x);
  if (s >= structure_count) return;
  const std::int32_t count = counts[s];
  const std::int64_t offset = offsets[s];
  for (std::int32_t t = static_cast<std::int32_t>(threadIdx.x); t < count; t += staging_block_size) {
    atom_to_structure[offset + t] = s;
  }
}

// ---------------------------------------------------------------------------
// Host checks

// The structure ranges of a batch whose counts and offsets are given: each
// range must be non-empty, start at a non-negative offset and end inside the
// batch, and no atom may belong to two ranges. Sums are 64-bit, so that an
// offset near the int32 limit cannot wrap around the end test. `claim(atom,
// structure)` marks an atom and returns false when it was marked already.
template <typename Claim, typename Fail>
void check_structure_ranges(const QvlStructureBatch& batch, Claim claim, Fail fail) {
  for (std::int32_t s = 0; s < batch.structure_count; ++s) {
    const std::int64_t count = batch.atom_counts[s];
    const std::int64_t offset = batch.atom_offsets[s];
    if (count <= 0) fail("structure atom count must be positive");
    if (offset < 0) fail("structure atom offset must be non-negative");
    if (offset + count > static_cast<std::int64_t>(batch.atom_count)) {
      fail("structure atom range exceeds batch atom count");
    }
    for (std::int64_t atom = offset; atom < offset + count; ++atom) {
      if (!claim(static_cast<std::size_t>(atom), s)) fail("overlapping structure atom ranges");
    }
  }
}

void validate_batch_for_device_staging(const QvlStructureBatch& batch, int num_types,
                                       const DeviceWorkspaceView& view) {
  require(batch.structure_count > 0, "batch must contain structures");
  require(batch.atom_count > 0, "batch must contain atoms");
  require(view.atom_capacity >= static_cast<std::uint64_t>(batch.atom_count), "batch exceeds workspace atom capacity");
  require(view.structure_capacity >= static_cast<std::uint64_t>(batch.structure_count),
          "batch exceeds workspace structure capacity");
  require(batch.atom_counts != nullptr, "missing atom counts");
  require(batch.atom_offsets != nullptr, "missing atom offsets");
  require(batch.types != nullptr, "missing atom types");
  require(batch.positions != nullptr, "missing atom positions");
  require_argument(num_types > 0, "model must contain atom types");
  require(view.spins_soa3 == nullptr || batch.spins != nullptr, "spin model requires atom spins");
  require(batch.boxes != nullptr, "missing boxes");
  require(view.types != nullptr, "workspace missing types");
  require(view.positions_soa3 != nullptr, "workspace missing positions");
  require(view.atom_to_structure != nullptr, "workspace missing atom_to_structure");
  require(view.structure_atom_counts != nullptr, "workspace missing structure counts");
  require(view.structure_atom_offsets != nullptr, "workspace missing structure offsets");
  require(view.boxes_row_major9 != nullptr, "workspace missing boxes");
  require(view.box_inverse_row_major9 != nullptr, "workspace missing box inverses");
  require(view.pbc_flags3 != nullptr, "workspace missing pbc flags");

  const std::size_t n = static_cast<std::size_t>(batch.atom_count);
  std::vector<unsigned char> covered =
      host_array<unsigned char>(n, "the table of which batch atoms a structure covers", 0);
  check_structure_ranges(
      batch,
      [&](std::size_t atom, std::int32_t) {
        if (covered[atom] != 0) return false;
        covered[atom] = 1;
        return true;
      },
      fail_runtime);
  for (std::size_t i = 0; i < n; ++i) {
    require(covered[i] != 0, "batch atom is not covered by any structure");
    const std::int32_t type = batch.types[i];
    require_argument(type >= 0 && type < num_types, "atom type index is outside the model type range");
  }
  check_batch_coordinates(batch, view.spins_soa3 != nullptr);
}
}  // namespace

// ---------------------------------------------------------------------------
// Structure batches

void stage_batch_on_device(const QvlStructureBatch& batch, int num_types, DeviceWorkspace& workspace) {
  const DeviceWorkspaceView view = workspace.view();
  validate_batch_for_device_staging(batch, num_types, view);
  require(view.output_forces_aos3 != nullptr, "workspace missing batch AoS staging buffer");
  const bool spin = view.spins_soa3 != nullptr;
  if (spin) require(view.output_mforces_aos3 != nullptr, "workspace missing spin AoS staging buffer");

  const std::size_t n = static_cast<std::size_t>(batch.atom_count);
  const std::size_t structures = static_cast<std::size_t>(batch.structure_count);
  std::vector<double> inverses = host_array<double>(9 * structures, "the inverses of the batch's boxes");
  for (std::size_t s = 0; s < structures; ++s) {
    require(invert_box(batch.boxes + 9 * s, inverses.data() + 9 * s), "singular simulation box");
  }

  copy_to_device(view.types, batch.types, n * sizeof(std::int32_t), "copy batch types");
  copy_to_device(view.structure_atom_counts, batch.atom_counts, structures * sizeof(std::int32_t),
                 "copy structure atom counts");
  copy_to_device(view.structure_atom_offsets, batch.atom_offsets, structures * sizeof(std::int32_t),
                 "copy structure atom offsets");
  copy_to_device(view.boxes_row_major9, batch.boxes, 9 * structures * sizeof(double), "copy boxes");
  copy_to_device(view.box_inverse_row_major9, inverses.data(), 9 * structures * sizeof(double), "copy box inverses");
  if (batch.pbc != nullptr) {
    copy_to_device(view.pbc_flags3, batch.pbc, 3 * structures * sizeof(std::int32_t), "copy pbc flags");
  } else {
    check_cuda(cudaMemset(view.pbc_flags3, 0, 3 * structures * sizeof(std::int32_t)), "clear pbc flags");
  }
  copy_to_device(view.output_forces_aos3, batch.positions, 3 * n * sizeof(double), "copy batch positions");
  if (spin) copy_to_device(view.output_mforces_aos3, batch.spins, 3 * n * sizeof(double), "copy batch spins");

  const std::int64_t capacity = static_cast<std::int64_t>(view.atom_capacity);
  stage_aos3_to_soa3_on_device(batch.atom_count, capacity, view.output_forces_aos3, view.positions_soa3,
                               "stage positions AoS to SoA");
  if (spin) {
    stage_aos3_to_soa3_on_device(batch.atom_count, capacity, view.output_mforces_aos3, view.spins_soa3,
                                 "stage spins AoS to SoA");
  }
  const cudaStream_t default_stream{};
  device::launch(stage_atom_to_structure, dim3(static_cast<unsigned int>(batch.structure_count)),
                 dim3(staging_block_size), 0, default_stream, batch.structure_count, view.structure_atom_counts,
                 view.structure_atom_offsets, view.atom_to_structure);
  check_cuda(cudaGetLastError(), "stage atom_to_structure");
  check_cuda(cudaDeviceSynchronize(), "synchronize batch staging");
}

bool batch_boxes_are_orthorhombic(const QvlStructureBatch& batch) {
  if (batch.structure_count < 1) return true;
  if (batch.boxes == nullptr) return false;
  for (std::int64_t s = 0; s < batch.structure_count; ++s) {
    const double* m = batch.boxes + 9 * s;
    for (int diagonal : {0, 4, 8}) {
      if (!std::isfinite(m[diagonal]) || !(m[diagonal] > 0.0)) return false;
    }
    for (int off_diagonal : {1, 2, 3, 5, 6, 7}) {
      if (!(std::fabs(m[off_diagonal]) <= 1e-14)) return false;
    }
  }
  return true;
}

HostBatchStaging stage_batch_for_internal_neighbors(const QvlStructureBatch& batch) {
  require_argument(batch.structure_count >= 1, "batch must contain structures");
  require_argument(batch.atom_count >= 1, "batch must contain atoms");
  require_argument(batch.atom_counts != nullptr, "missing atom counts");
  require_argument(batch.atom_offsets != nullptr, "missing atom offsets");
  require_argument(batch.types != nullptr, "missing atom types");
  require_argument(batch.positions != nullptr, "missing atom positions");
  require_argument(batch.boxes != nullptr, "missing boxes");
  require_argument(batch.pbc != nullptr, "missing periodic boundary flags");
  const std::size_t n = static_cast<std::size_t>(batch.atom_count);
  const std::size_t structures = static_cast<std::size_t>(batch.structure_count);
  for (std::size_t k = 0; k < 3 * structures; ++k) {
    require_argument(batch.pbc[k] == 1, "Quorvel supports fully periodic structures only");
  }
  check_batch_coordinates(batch, false);

  HostBatchStaging staged;
  staged.types.assign(batch.types, batch.types + n);
  staged.positions_soa3.resize(3 * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < 3; ++k) staged.positions_soa3[k * n + i] = batch.positions[3 * i + k];
  }
  staged.atom_to_structure.assign(n, -1);
  staged.structure_atom_counts.assign(batch.atom_counts, batch.atom_counts + structures);
  staged.structure_atom_offsets.assign(batch.atom_offsets, batch.atom_offsets + structures);
  staged.boxes_row_major9.assign(batch.boxes, batch.boxes + 9 * structures);
  staged.pbc_flags3.assign(batch.pbc, batch.pbc + 3 * structures);

  check_structure_ranges(
      batch,
      [&](std::size_t atom, std::int32_t s) {
        if (staged.atom_to_structure[atom] != -1) return false;
        staged.atom_to_structure[atom] = s;
        return true;
      },
      fail_argument);
  for (std::size_t i = 0; i < n; ++i) {
    require_argument(staged.atom_to_structure[i] != -1, "batch atom is not covered by any structure");
  }
  return staged;
}
}  // namespace quorvel::cuda_backend
