// Linked against the shared library: the host staging utility is part of its
// exported surface.

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "cuda_backend/batch_staging.h"

namespace {

// One structure of two atoms in a 5 × 5 × 5 box, periodic in all three directions.
TEST(SharedLibrary, ExportsTheHostBatchStagingUtility) {
  const std::vector<std::int32_t> counts = {2}, offsets = {0}, types = {0, 1}, pbc = {1, 1, 1};
  const std::vector<double> positions = {1, 2, 3, 4, 5, 6}, boxes = {5, 0, 0, 0, 5, 0, 0, 0, 5};
  QvlStructureBatch batch{};
  batch.structure_count = 1;
  batch.atom_count = 2;
  batch.atom_counts = counts.data();
  batch.atom_offsets = offsets.data();
  batch.types = types.data();
  batch.positions = positions.data();
  batch.boxes = boxes.data();
  batch.pbc = pbc.data();
  const quorvel::cuda_backend::HostBatchStaging staged =
      quorvel::cuda_backend::stage_batch_for_internal_neighbors(batch);
  // Positions arrive as x, y, z per atom and leave grouped by axis: {1,2,3} and {4,5,6} become x
  // {1,4}, y {2,5}, z {3,6}.
  EXPECT_EQ(staged.positions_soa3, (std::vector<double>{1, 4, 2, 5, 3, 6}));
  // Both atoms fall in structure 0, whose offset is 0 and count is 2.
  EXPECT_EQ(staged.atom_to_structure, (std::vector<std::int32_t>{0, 0}));
  // With the pbc flags missing, staging refuses the batch.
  batch.pbc = nullptr;
  EXPECT_THROW(quorvel::cuda_backend::stage_batch_for_internal_neighbors(batch), std::invalid_argument);
}

}  // namespace
