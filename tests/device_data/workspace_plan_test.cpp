/*
 * Checks the two workspace plan builders against an independent closed-form model of their output.
 * expected_plan recomputes total bytes and array counts per group of arrays from a ModelShape and
 * capacities. The parameterised PlanSizes suite compares that model with the builders over a table
 * of shapes. Further tests pin the exact array order of the plain plans, element kinds, rounding
 * of block-sized counts, and spin cache sizes. Others cover the order in which input checks reject
 * bad arguments and the refusal of sizes that wrap 64 bits.
 */
#include "cuda_backend/workspace_plan.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>

#include "cuda_backend/device_workspace.h"
#include "device_data_test_support.h"

namespace quorvel::cuda_backend::test {
namespace {

using u64 = std::uint64_t;

// Rounds up; for example, ceil_div(257, 256) = 2. The divisor must be positive.
u64 ceil_div(u64 x, u64 d) { return (x + d - 1) / d; }

struct PlanCase {
  const char* label;
  ModelShape shape;
  bool internal;
  u64 a;
  u64 b_or_s;  // structure capacity (internal) or active atom capacity (external)
  bool spin_transfer;
  bool sink;  // external only
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.label; }

// The external builder takes sink before spin_transfer, the reverse of the field order here.
WorkspacePlan build(const PlanCase& c) {
  const ModelProtocol protocol = make_protocol(c.shape);
  return c.internal ? make_internal_neighbor_workspace_plan(protocol, c.a, c.b_or_s, c.spin_transfer)
                    : make_external_neighbor_workspace_plan(protocol, c.a, c.b_or_s, c.sink, c.spin_transfer);
}

// Bytes and array counts of a plan, in closed form per group of arrays.
struct Expected {
  u64 bytes = 0;
  u64 arrays = 0;
};

// Adds, in builder order, a base group that is always present, then spin, spin transfer, the
// internal or external neighbor group, the descriptor pair, charge, the multi-type schedule,
// angular channels and the external sink. Byte terms are per-atom constants times a unless stated
// otherwise.
Expected expected_plan(const PlanCase& c) {
  const ModelShape& m = c.shape;
  const u64 a = c.a;
  const u64 R = m.radial_capacity, A = m.angular_capacity, D = m.descriptor_dim;
  const bool spin = m.spin_mode != 0;
  // Angular channel arrays exist when l_max_3body is positive or q222 is set; with both at zero
  // that group is dropped.
  const bool channels = m.l_max_3body + int(m.q222) > 0;
  Expected e;
  // Types, positions, energies, forces, virials.
  e.bytes += 132 * a;
  e.arrays += 5;
  if (spin) {
    // mm caps compression at 2 for the chiral group: C = 3 gives mm = 2, and C = 1 gives 1.
    const u64 C = m.spin_compress, L = m.spin_l_max, mm = C < 2 ? C : 2;
    e.bytes += 48 * a + 120 * C * a;
    e.arrays += 7;
    // Each spin order from 2 up to spin_l_max adds one array with a larger per-channel cost, so
    // spin_l_max 4 adds all three.
    if (L >= 2) e.bytes += 60 * C * a, e.arrays += 1;
    if (L >= 3) e.bytes += 84 * C * a, e.arrays += 1;
    if (L >= 4) e.bytes += 108 * C * a, e.arrays += 1;
    if (m.spin_chiral != 0) e.bytes += 40 * C * a + 40 * mm * a, e.arrays += 4;
  }
  if (c.spin_transfer) e.bytes += 36 * a, e.arrays += 1;
  if (c.internal) {
    const u64 b = c.b_or_s;
    // Only the 264-byte term scales with structure capacity b; the fixed 24 bytes and the fault
    // words scale with nothing.
    e.bytes += 128 * a + 4 * (R + A) * a + 264 * b + 24 + 4 * neighbor_fault_words;
    e.arrays += 23;
    if (spin) e.bytes += 24 * a, e.arrays += 1;
  } else {
    const u64 s = c.b_or_s;
    // Partial sums cost 56 bytes per block of 256 atoms, so a = 257 gives 2 blocks and 112 bytes.
    e.bytes += 4 * s + 8 * a + 4 * (R + A) * a + 4 * neighbor_fault_words + 56 * ceil_div(a, 256);
    e.arrays += 7;
  }
  e.bytes += 8 * D * a;
  e.arrays += 2;
  if (m.charge_mode > 0) e.bytes += 84 * a + 4 * D * a, e.arrays += 4;
  // The type schedule takes one four-byte word per 1024 atoms, rounded up, so a = 1025 gives 2
  // words.
  if (m.num_types > 1) e.bytes += 4 * a + 4 * ceil_div(a, 1024), e.arrays += 2;
  if (channels) {
    // K = (L + 1)² − 1. For l_max_3body 4 that is 24, and with n_max_angular 3 the sum_fxyz array
    // holds 4 × 24 × a values.
    const u64 K = u64(m.l_max_3body + 1) * u64(m.l_max_3body + 1) - 1;
    e.bytes += 4 * (u64(m.n_max_angular) + 1) * K * a + 16 * A * a;
    e.arrays += 5;
  }
  // The sink array is counted only for external plans, even if sink is set on an internal case.
  if (!c.internal && c.sink) e.bytes += 36 * a, e.arrays += 1;
  return e;
}

ModelShape plain() { return ModelShape{}; }
ModelShape angular_two_types() {
  ModelShape m;
  m.num_types = 2, m.descriptor_dim = 30, m.n_max_angular = 3, m.l_max_3body = 4, m.q222 = true;
  m.radial_capacity = 63, m.angular_capacity = 25;
  return m;
}
ModelShape charge_three_types() {
  ModelShape m = angular_two_types();
  m.num_types = 3, m.charge_mode = 2, m.l_max_3body = 2, m.q222 = false;
  return m;
}
// Arguments are compression, basis size, maximum spin order and chirality, in that order.
ModelShape spin(int c, int basis, int l, int chiral) {
  ModelShape m;
  m.num_types = 2, m.descriptor_dim = 17, m.n_max_angular = 1, m.l_max_3body = 2;
  m.spin_mode = 1, m.spin_compress = c, m.spin_basis_size = basis, m.spin_l_max = l, m.spin_chiral = chiral;
  return m;
}

// Capacities straddle the rounding blocks: 256/257 for partial sums, 1024/1025 for the type
// schedule, plus one-atom and a = s edges.
const PlanCase plan_cases[] = {
    {"plain internal", plain(), true, 100, 3, false, false},
    {"plain internal one atom", plain(), true, 1, 1, false, false},
    {"plain external", plain(), false, 300, 120, false, false},
    {"plain external with sink", plain(), false, 257, 257, false, true},
    {"angular internal", angular_two_types(), true, 1024, 7, false, false},
    {"angular internal past a schedule block", angular_two_types(), true, 1025, 1, false, false},
    {"angular external", angular_two_types(), false, 513, 2, false, true},
    {"charge internal", charge_three_types(), true, 640, 5, false, false},
    {"charge external", charge_three_types(), false, 640, 600, false, false},
    {"spin C3 L1 chiral internal", spin(3, 4, 1, 1), true, 90, 2, false, false},
    {"spin C3 L1 chiral internal with transfer", spin(3, 4, 1, 1), true, 90, 2, true, false},
    {"spin C1 L4 internal", spin(1, 0, 4, 0), true, 33, 4, true, false},
    {"spin C4 L2 chiral external with transfer and sink", spin(4, 7, 2, 1), false, 77, 70, true, true},
    {"spin C2 L3 external", spin(2, 1, 3, 0), false, 1000, 999, false, false},
};

class PlanSizes : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanSizes, TotalBytesAndArrayCountFollowTheClosedForm) {
  const PlanCase& c = GetParam();
  const WorkspacePlan plan = build(c);
  const Expected e = expected_plan(c);
  EXPECT_EQ(plan.total_bytes(), e.bytes);
  EXPECT_EQ(plan.arrays.size(), e.arrays);

  u64 sum = 0;
  for (const DeviceArrayPlan& array : plan.arrays) {
    // Recomputes bytes without DeviceArrayPlan::bytes, treating every kind other than float64 as
    // four bytes wide.
    sum += array.count * (array.scalar_type == ScalarType::float64 ? 8 : 4);
  }
  EXPECT_EQ(plan.total_bytes(), sum);
}

// Internal plans mirror atom capacity into active capacity and keep b as structure capacity.
// External plans take s as active capacity and report zero structures.
TEST_P(PlanSizes, HeaderMatchesTheBuilder) {
  const PlanCase& c = GetParam();
  const WorkspacePlan plan = build(c);
  EXPECT_EQ(plan.atom_capacity, c.a);
  if (c.internal) {
    EXPECT_EQ(plan.neighbor_source, NeighborSource::internal);
    EXPECT_EQ(plan.active_atom_capacity, c.a);
    EXPECT_EQ(plan.structure_capacity, c.b_or_s);
  } else {
    EXPECT_EQ(plan.neighbor_source, NeighborSource::external);
    EXPECT_EQ(plan.active_atom_capacity, c.b_or_s);
    EXPECT_EQ(plan.structure_capacity, 0u);
  }
}

// Every planned name must be unique and must be a view slot name, and find_array must return the
// plan's own element rather than a copy.
TEST_P(PlanSizes, NamesAreUniqueViewSlots) {
  const WorkspacePlan plan = build(GetParam());
  const std::set<std::string> slots(workspace_view_slot_names().begin(), workspace_view_slot_names().end());
  std::set<std::string> seen;
  for (const DeviceArrayPlan& array : plan.arrays) {
    EXPECT_TRUE(seen.insert(array.name).second) << "duplicate " << array.name;
    EXPECT_EQ(slots.count(array.name), 1u) << array.name << " has no view slot";
    EXPECT_EQ(plan.find_array(array.name), &array);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, PlanSizes, ::testing::ValuesIn(plan_cases),
                         [](const ::testing::TestParamInfo<PlanCase>& info) {
                           // gtest parameter names may hold only letters, digits and underscores,
                           // so every other label character becomes '_', turning "plain internal"
                           // into "plain_internal".
                           std::string name = info.param.label;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

u64 count_of(const WorkspacePlan& plan, const char* name) {
  const DeviceArrayPlan* array = plan.find_array(name);
  EXPECT_NE(array, nullptr) << name;
  // A missing array yields all ones, which never equals an expected count, so the caller's
  // comparison fails too.
  return array != nullptr ? array->count : ~u64{0};
}

// Pins the exact order, not just the set, of the plain plans: 30 arrays internally and 14
// externally.
TEST(WorkspacePlan, PlainModelGivesTheThirtyAndFourteenArrayPlans) {
  const ModelProtocol p = make_protocol(plain());
  const WorkspacePlan internal = make_internal_neighbor_workspace_plan(p, 40, 2, false);
  const char* internal_names[] = {
      "types", "positions_soa3", "potential", "force_soa3", "virial_soa9", "atom_to_structure",
      "structure_atom_counts", "structure_atom_offsets", "boxes_row_major9", "box_inverse_row_major9",
      "pbc_flags3", "output_forces_aos3", "output_virials_per_atom_row_major9", "structure_energy",
      "structure_virial_row_major9", "nn_radial", "nl_radial_slot_major", "nn_angular", "nl_angular_slot_major",
      "cell_counts", "cell_offsets", "cell_fill", "cell_atoms", "atom_cell", "cell_dims", "neighbor_overflow",
      "structure_cell_offsets", "structure_cell_dims4", "fp", "descriptors"};
  ASSERT_EQ(internal.arrays.size(), 30u);
  for (std::size_t i = 0; i < 30; ++i) EXPECT_EQ(internal.arrays[i].name, internal_names[i]) << i;

  const WorkspacePlan external = make_external_neighbor_workspace_plan(p, 40, 40, false, false);
  const char* external_names[] = {"types", "positions_soa3", "potential", "force_soa3", "virial_soa9",
                                  "active_atom_indices", "nn_radial", "nl_radial_slot_major", "nn_angular",
                                  "nl_angular_slot_major", "neighbor_overflow", "lammps_partial_sums", "fp",
                                  "descriptors"};
  ASSERT_EQ(external.arrays.size(), 14u);
  for (std::size_t i = 0; i < 14; ++i) EXPECT_EQ(external.arrays[i].name, external_names[i]) << i;
}

TEST(WorkspacePlan, ElementKindsFollowTheArrayRoles) {
  const WorkspacePlan plan =
      make_external_neighbor_workspace_plan(make_protocol(spin(2, 3, 2, 1)), 8, 8, true, true);
  const std::pair<const char*, ScalarType> kinds[] = {
      {"types", ScalarType::int32},         {"positions_soa3", ScalarType::float64},
      {"spins_soa3", ScalarType::float64},  {"spin_density_rho0", ScalarType::float32},
      {"spin_transfer_soa9", ScalarType::float32}, {"lammps_partial_sums", ScalarType::float64},
      {"fp", ScalarType::float32},          {"per_atom_virial_float_soa9", ScalarType::float32},
      {"nl_radial_slot_major", ScalarType::int32}};
  // Only named arrays are checked; the shape includes spin, chirality, spin transfer and the sink,
  // so each of them is present.
  for (const auto& [name, kind] : kinds) {
    const DeviceArrayPlan* array = plan.find_array(name);
    ASSERT_NE(array, nullptr) << name;
    EXPECT_EQ(array->scalar_type, kind) << name;
  }
  // The sink comes last, after the model arrays.
  EXPECT_EQ(plan.arrays.back().name, "per_atom_virial_float_soa9");
}

TEST(WorkspacePlan, RoundingBoundaries) {
  const ModelProtocol p = make_protocol(angular_two_types());
  struct Case {
    u64 a;
    u64 schedule_counts;
    u64 partial_sums;
  };
  // At a = 257 the partial sums hold 14 values (two blocks of 7), and at 1025 the schedule needs a
  // second word. Structure capacity 5 gives 6 structure cell offsets.
  for (const Case& c : {Case{1, 1, 7}, Case{256, 1, 7}, Case{257, 1, 14}, Case{1024, 1, 28},
                        Case{1025, 2, 35}}) {
    const WorkspacePlan internal = make_internal_neighbor_workspace_plan(p, c.a, 5, false);
    EXPECT_EQ(count_of(internal, "type_schedule_active_type_counts"), c.schedule_counts) << c.a;
    EXPECT_EQ(count_of(internal, "cell_offsets"), c.a + 1);
    EXPECT_EQ(count_of(internal, "structure_cell_offsets"), 6u);
    EXPECT_EQ(count_of(internal, "cell_dims"), 4u);
    EXPECT_EQ(count_of(internal, "neighbor_overflow"), neighbor_fault_words);
    // 63 is this shape's radial_capacity, so the radial list holds 63 × a entries.
    EXPECT_EQ(count_of(internal, "nl_radial_slot_major"), 63 * c.a);
    EXPECT_EQ(count_of(internal, "sum_fxyz"), 4 * 24 * c.a);  // (N + 1) * K * a

    const WorkspacePlan external = make_external_neighbor_workspace_plan(p, c.a, 1, false, false);
    EXPECT_EQ(count_of(external, "lammps_partial_sums"), c.partial_sums) << c.a;
    EXPECT_EQ(count_of(external, "neighbor_overflow"), neighbor_fault_words);
    // With s = 1 the active index list has exactly one entry.
    EXPECT_EQ(count_of(external, "active_atom_indices"), 1u);
  }
}

TEST(WorkspacePlan, SpinCachesFollowCompressionOrderAndChirality) {
  const WorkspacePlan chiral = make_internal_neighbor_workspace_plan(make_protocol(spin(3, 4, 1, 1)), 10, 1, false);
  EXPECT_EQ(count_of(chiral, "spin_chiral_hexadecapoles_raw"), 180u);  // 9 * min(C, 2) * a
  // Chirals hold min(C, 2) × a values: 2 × 10 here, and 1 × 10 for C = 1 below.
  EXPECT_EQ(count_of(chiral, "spin_chiral_chirals"), 20u);
  // 270 = 9 × 3 × 10, scaling with the full compression rather than the capped value.
  EXPECT_EQ(count_of(chiral, "spin_density_raw1"), 270u);
  for (const char* absent : {"spin_density_angular2", "spin_density_angular3", "spin_density_angular4",
                             "spin_transfer_soa9"}) {
    // Spin order 1 yields no higher-order density arrays, and spin transfer was not requested.
    EXPECT_EQ(chiral.find_array(absent), nullptr) << absent;
  }
  EXPECT_NE(chiral.find_array("output_mforces_aos3"), nullptr);

  const WorkspacePlan single = make_internal_neighbor_workspace_plan(make_protocol(spin(1, 0, 4, 1)), 10, 1, false);
  EXPECT_EQ(count_of(single, "spin_chiral_chirals"), 10u);
  EXPECT_EQ(count_of(single, "spin_density_angular4"), 270u);

  const WorkspacePlan plain_plan = make_internal_neighbor_workspace_plan(make_protocol(plain()), 10, 1, false);
  EXPECT_EQ(plain_plan.find_array("spins_soa3"), nullptr);
  EXPECT_EQ(plain_plan.find_array("output_mforces_aos3"), nullptr);
}

// With descriptor_dim and angular_capacity at zero, those arrays stay in the plan with count 0,
// and the closed form, whose matching terms vanish, still gives the total.
TEST(WorkspacePlan, ZeroCountArraysAreListedAndCostNothing) {
  ModelShape m = angular_two_types();
  m.descriptor_dim = 0;
  m.angular_capacity = 0;
  const WorkspacePlan plan = make_internal_neighbor_workspace_plan(make_protocol(m), 16, 1, false);
  for (const char* name : {"fp", "descriptors", "nl_angular_slot_major", "r12_angular", "f12z"}) {
    EXPECT_EQ(count_of(plan, name), 0u) << name;
  }
  PlanCase c{"", m, true, 16, 1, false, false};
  EXPECT_EQ(plan.total_bytes(), expected_plan(c).bytes);
}

struct Refusal {
  const char* label;
  ModelShape shape;
  bool internal;
  u64 a;
  u64 b_or_s;
  bool spin_transfer;
  const char* message;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.label; }

constexpr const char* spin_shape_message =
    "CUDA spin workspace requires 1 <= spin_compress <= 4, spin_compress <= spin_basis_size + 1 <= 8, and "
    "spin_l_max <= 4";

// Breaks every spin bound at once (C = 5, basis 9, order 5), so any case using it shows which
// check runs first.
ModelShape bad_spin() { return spin(5, 9, 5, 0); }
// Spin mode stays off, so these out-of-range spin fields must be ignored by the builders.
ModelShape non_spin_with_bad_spin_fields() {
  ModelShape m = plain();
  m.spin_compress = 9, m.spin_basis_size = 20, m.spin_l_max = 9;
  return m;
}

class PlanRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(PlanRefusals, FirstFailingCheckDecides) {
  const Refusal& r = GetParam();
  const ModelProtocol p = make_protocol(r.shape);
  try {
    if (r.internal) {
      make_internal_neighbor_workspace_plan(p, r.a, r.b_or_s, r.spin_transfer);
    } else {
      // Sink is held false; only spin transfer varies between refusals.
      make_external_neighbor_workspace_plan(p, r.a, r.b_or_s, false, r.spin_transfer);
    }
    FAIL() << "accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), r.message);
  }
}

// Together the cases fix the order of checks: atom capacity, then structure or active capacity,
// then the spin shape, then spin transfer. Basis 8 fails since 8 + 1 exceeds 8, and C = 3 with
// basis 1 fails since 3 > 1 + 1.
const Refusal refusals[] = {
    {"internal zero atoms before everything", bad_spin(), true, 0, 0, true, "atom_capacity must be positive"},
    {"internal zero structures before the spin shape", bad_spin(), true, 1, 0, true,
     "structure_capacity must be positive"},
    {"external zero atoms before everything", bad_spin(), false, 0, 0, true, "atom_capacity must be positive"},
    {"external zero active atoms", bad_spin(), false, 4, 0, true, "active_atom_capacity must be in 1..atom_capacity"},
    {"external active beyond capacity", plain(), false, 4, 5, false,
     "active_atom_capacity must be in 1..atom_capacity"},
    {"spin shape before spin transfer", bad_spin(), true, 4, 1, true, spin_shape_message},
    {"compression 0", spin(0, 3, 1, 0), true, 4, 1, false, spin_shape_message},
    {"compression 5", spin(5, 7, 1, 0), false, 4, 4, false, spin_shape_message},
    {"basis size + 1 = 9", spin(2, 8, 1, 0), true, 4, 1, false, spin_shape_message},
    {"compression above basis size + 1", spin(3, 1, 1, 0), true, 4, 1, false, spin_shape_message},
    {"angular order 5", spin(2, 3, 5, 0), true, 4, 1, false, spin_shape_message},
    {"negative angular order", spin(2, 3, -1, 0), true, 4, 1, false, spin_shape_message},
    {"spin transfer without spin model, internal", non_spin_with_bad_spin_fields(), true, 4, 1, true,
     "spin-transfer output requires a spin model"},
    {"spin transfer without spin model, external", plain(), false, 4, 4, true,
     "spin-transfer output requires a spin model"},
};

INSTANTIATE_TEST_SUITE_P(Order, PlanRefusals, ::testing::ValuesIn(refusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                           std::string name = info.param.label;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST(WorkspacePlan, AcceptedEdges) {
  // A model without spin is never checked for its spin shape; s = a is allowed.
  EXPECT_NO_THROW(make_internal_neighbor_workspace_plan(make_protocol(non_spin_with_bad_spin_fields()), 4, 1, false));
  EXPECT_NO_THROW(make_external_neighbor_workspace_plan(make_protocol(plain()), 4, 4, true, false));
  // The largest accepted spin shape.
  EXPECT_NO_THROW(make_internal_neighbor_workspace_plan(make_protocol(spin(4, 7, 4, 1)), 4, 1, true));
  // The smallest accepted spin shape: C = 1 with basis 0 meets C ≤ basis + 1, and order 0 passes.
  EXPECT_NO_THROW(make_internal_neighbor_workspace_plan(make_protocol(spin(1, 0, 0, 0)), 4, 1, true));
}

TEST(WorkspacePlan, UnknownScalarTypeHasNoSize) {
  // Scalar type 3 has no size, so bytes() throws, and total_bytes passes the error on even after a
  // valid array.
  DeviceArrayPlan array{"x", static_cast<ScalarType>(3), 4};
  try {
    (void)array.bytes();
    FAIL() << "accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "unknown scalar type");
  }
  WorkspacePlan plan;
  plan.arrays.push_back({"ok", ScalarType::float64, 2});
  plan.arrays.push_back(array);
  EXPECT_THROW((void)plan.total_bytes(), std::runtime_error);
}

TEST(WorkspacePlan, SizesThatWrapSixtyFourBitsAreRefused) {
  // A huge capacity must not wrap into a small allocation.
  const u64 huge = u64{1} << 62;
  for (bool internal : {true, false}) {
    try {
      if (internal) {
        make_internal_neighbor_workspace_plan(make_protocol(plain()), huge, 1, false);
      } else {
        make_external_neighbor_workspace_plan(make_protocol(plain()), huge, 1, false, false);
      }
      FAIL() << "accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "workspace array size exceeds 64-bit range");
    }
  }
  // 2^61 elements of 8 bytes make 2^64 bytes, one past the 64-bit range.
  EXPECT_THROW((void)(DeviceArrayPlan{"x", ScalarType::float64, u64{1} << 61}.bytes()), std::runtime_error);
  WorkspacePlan plan;
  // Each array alone is 2^63 bytes and fits, but their sum is 2^64, so total_bytes must guard the
  // addition as well.
  plan.arrays.push_back({"x", ScalarType::float64, u64{1} << 60});
  plan.arrays.push_back({"y", ScalarType::float64, u64{1} << 60});
  EXPECT_THROW((void)plan.total_bytes(), std::runtime_error);
}

}  // namespace
}  // namespace quorvel::cuda_backend::test
