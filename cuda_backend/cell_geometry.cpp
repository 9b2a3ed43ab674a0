#include "cuda_backend/cell_geometry.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "cuda_backend/cuda_check.h"
#include "cuda_backend/host_memory.h"
#include "cuda_backend/internal_neighbor_builder.h"
#include "cuda_backend/staging_common.h"

namespace quorvel::cuda_backend {

double determinant3(const double* b) {
  return b[0] * (b[4] * b[8] - b[5] * b[7]) - b[1] * (b[3] * b[8] - b[5] * b[6]) + b[2] * (b[3] * b[7] - b[4] * b[6]);
}

namespace {

// The lower bounds on neighbour counts use cutoffs shortened by this
// fraction: the builder tests single-precision squared lengths of
// double-precision displacements, so a pair this close to the cutoff may
// fall on either side of it.
constexpr double kCutoffMargin = 1e-4;

// Coefficient triples visited at most when counting lattice vectors.
constexpr double kMaxLatticeVisits = 2e7;

std::string format_number(double value) {
  std::ostringstream text;
  text << std::setprecision(6) << value;
  return text.str();
}

// The column `j` of the row-major basis `box9` times the integer matrix
// `u` (row-major), one rounding per element.
std::array<double, 3> transformed_column(const double* box9, const std::array<std::int64_t, 9>& u, int j) {
  std::array<double, 3> v{};
  for (int row = 0; row < 3; ++row) {
    long double sum = 0.0L;
    for (int k = 0; k < 3; ++k) sum += static_cast<long double>(box9[3 * row + k]) * static_cast<long double>(u[3 * k + j]);
    v[static_cast<std::size_t>(row)] = static_cast<double>(sum);
  }
  return v;
}

double dot3(const std::array<double, 3>& x, const std::array<double, 3>& y) {
  return x[0] * y[0] + x[1] * y[1] + x[2] * y[2];
}

// Gram-Schmidt coefficients mu[i][j] (j < i) and squared lengths of the
// orthogonalised columns of box9 * u.
struct GramSchmidt {
  double mu[3][3] = {};
  double norm2[3] = {};
};

GramSchmidt gram_schmidt(const double* box9, const std::array<std::int64_t, 9>& u) {
  std::array<std::array<double, 3>, 3> v{}, star{};
  for (int j = 0; j < 3; ++j) v[static_cast<std::size_t>(j)] = transformed_column(box9, u, j);
  GramSchmidt gs;
  for (int i = 0; i < 3; ++i) {
    star[static_cast<std::size_t>(i)] = v[static_cast<std::size_t>(i)];
    for (int j = 0; j < i; ++j) {
      gs.mu[i][j] = dot3(v[static_cast<std::size_t>(i)], star[static_cast<std::size_t>(j)]) / gs.norm2[j];
      for (int r = 0; r < 3; ++r) star[static_cast<std::size_t>(i)][static_cast<std::size_t>(r)] -=
          gs.mu[i][j] * star[static_cast<std::size_t>(j)][static_cast<std::size_t>(r)];
    }
    gs.norm2[i] = dot3(star[static_cast<std::size_t>(i)], star[static_cast<std::size_t>(i)]);
  }
  return gs;
}

// Nonzero vectors of the lattice of `box` (fully periodic) strictly shorter
// than `radius`, counted up to limit + 1. Coefficient n_k of a vector v is
// row k of the inverse times v, so |n_k| <= radius * |row k|. Returns -1
// when that range of triples is too large to visit.
std::int64_t lattice_vectors_within(const SimulationBox& box, double radius, std::int64_t limit) {
  std::array<std::int64_t, 3> bound{};
  double visits = 1.0;
  for (int k = 0; k < 3; ++k) {
    const double reach = std::floor(radius * reciprocal_row_norm(box, k));
    if (!(reach < kMaxLatticeVisits)) return -1;
    bound[static_cast<std::size_t>(k)] = static_cast<std::int64_t>(reach);
    visits *= 2.0 * reach + 1.0;
  }
  if (visits > kMaxLatticeVisits) return -1;
  const double* b = box.box_row_major9;
  const double radius2 = radius * radius;
  std::int64_t count = 0;
  for (std::int64_t n0 = -bound[0]; n0 <= bound[0]; ++n0) {
    for (std::int64_t n1 = -bound[1]; n1 <= bound[1]; ++n1) {
      for (std::int64_t n2 = -bound[2]; n2 <= bound[2]; ++n2) {
        if (n0 == 0 && n1 == 0 && n2 == 0) continue;
        double length2 = 0.0;
        for (int row = 0; row < 3; ++row) {
          const double x = b[3 * row] * static_cast<double>(n0) + b[3 * row + 1] * static_cast<double>(n1) +
                           b[3 * row + 2] * static_cast<double>(n2);
          length2 += x * x;
        }
        if (length2 < radius2 && ++count > limit) return count;
      }
    }
  }
  return count;
}

struct NeighborList {
  bool angular;
  const char* name;
  double cutoff;
  std::int32_t capacity;
};

std::vector<NeighborList> neighbor_lists(const ModelProtocol& protocol) {
  std::vector<NeighborList> lists{{false, "radial", protocol.cutoff_radial, protocol.radial_neighbor_capacity}};
  if (protocol.body_channels.channel_count() > 0 && protocol.cutoff_angular > 0.0) {
    lists.push_back({true, "angular", protocol.cutoff_angular, protocol.angular_neighbor_capacity});
  }
  return lists;
}

// Density bound (see CellPlan): refuses a fully periodic cell of `atoms`
// atoms and volume `volume` when some atom must have more neighbours within
// a cutoff than its list holds.
void require_lists_hold_density(std::int32_t atoms, double volume, const ModelProtocol& protocol, int structure_index) {
  constexpr double pi = 3.14159265358979323846;
  for (const NeighborList& list : neighbor_lists(protocol)) {
    const double r = list.cutoff * (1.0 - kCutoffMargin);
    const double in_ball = static_cast<double>(atoms) / volume * (pi / 6.0) * r * r * r;
    // ceil(in_ball) - 1 >= in_ball - 1 > capacity
    if (in_ball - 1.0 > static_cast<double>(list.capacity)) {
      throw std::runtime_error("neighbor list exceeded workspace capacity: structure " +
                               std::to_string(structure_index) + " holds " + std::to_string(atoms) +
                               " atoms in a cell of " + format_number(volume) + " A^3, so some atom has at least " +
                               format_number(std::ceil(in_ball) - 1.0) + " neighbors within the " + list.name +
                               " cutoff of " + format_number(list.cutoff) + " A; the " + list.name + " list holds " +
                               std::to_string(list.capacity) + neighbor_capacity_remedy(list.angular));
    }
  }
}

// Lattice bound (see CellPlan) on the reduced cell `box`.
void require_lists_hold_images(const SimulationBox& box, const ModelProtocol& protocol, int structure_index) {
  double shortest = std::numeric_limits<double>::infinity();
  for (int k = 0; k < 3; ++k) {
    const double* b = box.box_row_major9;
    shortest = std::min(shortest, std::sqrt(b[k] * b[k] + b[3 + k] * b[3 + k] + b[6 + k] * b[6 + k]));
  }
  for (const NeighborList& list : neighbor_lists(protocol)) {
    const double r = list.cutoff * (1.0 - kCutoffMargin);
    std::int64_t images = lattice_vectors_within(box, r, list.capacity);
    // Too many triples to visit: the multiples of the shortest basis vector
    // alone, ceil(r / shortest) - 1 on either side.
    if (images < 0) images = static_cast<std::int64_t>(std::min(2.0 * (std::ceil(r / shortest) - 1.0), 9e18));
    if (images > list.capacity) {
      throw std::runtime_error("neighbor list exceeded workspace capacity: each atom of structure " +
                               std::to_string(structure_index) + " has more than " + std::to_string(list.capacity) +
                               " periodic images of itself within the " + list.name + " cutoff of " +
                               format_number(list.cutoff) + " A (the lattice has a vector of " +
                               format_number(shortest) + " A); the " + list.name + " list holds " +
                               std::to_string(list.capacity) + neighbor_capacity_remedy(list.angular));
    }
  }
}

// Replicas of `repeats`, formed in double (each repeat is at most INT_MAX)
// and refused beyond the atom index range with `atoms` atoms per replica.
std::int64_t replicas_within_index_range(const std::array<int, 3>& repeats, std::int32_t atoms) {
  const double product = static_cast<double>(repeats[0]) * repeats[1] * static_cast<double>(repeats[2]);
  require(product * static_cast<double>(atoms) <= static_cast<double>(INT_MAX),
          "replicated batch exceeds the atom index range");
  return static_cast<std::int64_t>(product);
}

// Product of the repeats the written cell would need, as a double, without
// the int range refusal of replication_for_cutoff (infinite beyond it).
double written_replicas(const SimulationBox& box, double cutoff) {
  double product = 1.0;
  for (int k = 0; k < 3; ++k) {
    const double thickness = lattice_thickness(box.inverse_row_major9, k);
    if (thick_enough_for_cutoff(thickness, cutoff)) continue;
    const double estimate = std::ceil(2.0 * cutoff / thickness);
    if (!(estimate < static_cast<double>(INT_MAX))) return std::numeric_limits<double>::infinity();
    product *= estimate;
  }
  return product;
}

}  // namespace

std::array<std::int64_t, 9> reduce_cell_basis(const double* box9) {
  std::array<std::int64_t, 9> u{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
  // Coefficients stay far below this for any basis make_simulation_box
  // accepts; the bound only keeps a degenerate basis from overflowing them.
  constexpr double kLargestCoefficient = 1e15;
  auto subtract_column = [&u](int target, int source, std::int64_t q) {
    for (int r = 0; r < 3; ++r) u[static_cast<std::size_t>(3 * r + target)] -= q * u[static_cast<std::size_t>(3 * r + source)];
  };
  auto swap_columns = [&u](int x, int y) {
    for (int r = 0; r < 3; ++r) std::swap(u[static_cast<std::size_t>(3 * r + x)], u[static_cast<std::size_t>(3 * r + y)]);
  };
  constexpr double delta = 0.99;
  int k = 1;
  for (int step = 0; k < 3 && step < 10000; ++step) {
    // Size reduction of column k against the columns before it.
    bool overflow = false;
    for (int j = k - 1; j >= 0; --j) {
      const GramSchmidt gs = gram_schmidt(box9, u);
      const double q = std::nearbyint(gs.mu[k][j]);
      if (q == 0.0) continue;
      if (!(std::fabs(q) < kLargestCoefficient)) {
        overflow = true;
        break;
      }
      subtract_column(k, j, static_cast<std::int64_t>(q));
      for (int r = 0; r < 3; ++r) {
        if (std::fabs(static_cast<double>(u[static_cast<std::size_t>(3 * r + k)])) > kLargestCoefficient) overflow = true;
      }
      if (overflow) {
        subtract_column(k, j, -static_cast<std::int64_t>(q));
        break;
      }
    }
    if (overflow) break;
    const GramSchmidt gs = gram_schmidt(box9, u);
    if (gs.norm2[k] >= (delta - gs.mu[k][k - 1] * gs.mu[k][k - 1]) * gs.norm2[k - 1]) {
      ++k;
    } else {
      swap_columns(k, k - 1);
      k = std::max(k - 1, 1);
    }
  }
  // Keep the handedness of the written basis.
  const double det = static_cast<double>(u[0]) * (static_cast<double>(u[4]) * u[8] - static_cast<double>(u[5]) * u[7]) -
                     static_cast<double>(u[1]) * (static_cast<double>(u[3]) * u[8] - static_cast<double>(u[5]) * u[6]) +
                     static_cast<double>(u[2]) * (static_cast<double>(u[3]) * u[7] - static_cast<double>(u[4]) * u[6]);
  if (det < 0.0) {
    for (int r = 0; r < 3; ++r) u[static_cast<std::size_t>(3 * r + 2)] = -u[static_cast<std::size_t>(3 * r + 2)];
  }
  return u;
}

CellPlan plan_cell(const double* box9, const std::int32_t* pbc3, std::int32_t atom_count, const ModelProtocol& protocol,
                   int structure_index) {
  CellPlan plan;
  std::copy(box9, box9 + 9, plan.box.begin());
  SimulationBox box{};
  std::copy(box9, box9 + 9, box.box_row_major9);
  // A singular box is evaluated as written; its refusal belongs to the
  // staging or to make_simulation_box.
  if (!invert_box(box9, box.inverse_row_major9)) return plan;
  for (int k = 0; k < 3; ++k) box.pbc_flags[k] = pbc3 != nullptr ? pbc3[k] : 0;
  const bool periodic = box.pbc_flags[0] == 1 && box.pbc_flags[1] == 1 && box.pbc_flags[2] == 1;
  if (!periodic) {
    plan.repeats = replication_for_cutoff(box, protocol.cutoff_max);
    plan.replicas = replicas_within_index_range(plan.repeats, atom_count);
    return plan;
  }
  require_lists_hold_density(atom_count, std::fabs(determinant3(box9)), protocol, structure_index);
  bool thin = false;
  for (int k = 0; k < 3; ++k) {
    thin = thin || !thick_enough_for_cutoff(lattice_thickness(box.inverse_row_major9, k), protocol.cutoff_max);
  }
  if (!thin) return plan;

  // A thin cell: judged and replicated on its reduced basis.
  const std::array<std::int64_t, 9> u = reduce_cell_basis(box9);
  SimulationBox reduced{};
  for (int j = 0; j < 3; ++j) {
    const std::array<double, 3> column = transformed_column(box9, u, j);
    for (int r = 0; r < 3; ++r) reduced.box_row_major9[3 * r + j] = column[static_cast<std::size_t>(r)];
  }
  reduced.pbc_flags[0] = reduced.pbc_flags[1] = reduced.pbc_flags[2] = 1;
  const bool identity = u == std::array<std::int64_t, 9>{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
  const bool invertible = invert_box(reduced.box_row_major9, reduced.inverse_row_major9);
  require_lists_hold_images(invertible ? reduced : box, protocol, structure_index);
  if (!identity && invertible) {
    const std::array<int, 3> repeats = replication_for_cutoff(reduced, protocol.cutoff_max);
    const double product = static_cast<double>(repeats[0]) * repeats[1] * static_cast<double>(repeats[2]);
    if (product < written_replicas(box, protocol.cutoff_max)) {
      plan.reduced = true;
      std::copy(reduced.box_row_major9, reduced.box_row_major9 + 9, plan.box.begin());
      plan.unimodular = u;
      plan.repeats = repeats;
      plan.replicas = replicas_within_index_range(repeats, atom_count);
      return plan;
    }
  }
  plan.repeats = replication_for_cutoff(box, protocol.cutoff_max);
  plan.replicas = replicas_within_index_range(plan.repeats, atom_count);
  return plan;
}

std::vector<CellPlan> plan_cells(const QvlStructureBatch& batch, const ModelProtocol& protocol) {
  std::vector<CellPlan> plans;
  allocate_host("the cell plans of the batch's structures", nullptr,
                static_cast<std::size_t>(batch.structure_count) * sizeof(CellPlan),
                [&] { plans.reserve(static_cast<std::size_t>(batch.structure_count)); });
  std::int64_t total_atoms = 0;
  for (int s = 0; s < batch.structure_count; ++s) {
    plans.push_back(plan_cell(batch.boxes + 9 * static_cast<std::size_t>(s),
                              batch.pbc != nullptr ? batch.pbc + 3 * static_cast<std::size_t>(s) : nullptr,
                              batch.atom_counts[s], protocol, s));
    total_atoms += plans.back().replicas * batch.atom_counts[s];
    require(total_atoms <= INT_MAX, "replicated batch exceeds the atom index range");
  }
  return plans;
}

std::vector<int> replicated_chunks(const QvlStructureBatch& batch, const std::vector<CellPlan>& plans,
                                   std::uint64_t atom_budget) {
  std::vector<int> starts{0};
  const std::size_t most_groups = static_cast<std::size_t>(batch.structure_count) + 1;
  allocate_host("the groups of copied cells", nullptr, most_groups * sizeof(int),
                [&] { starts.reserve(most_groups); });
  std::uint64_t atoms = 0;
  for (int s = 0; s < batch.structure_count; ++s) {
    const std::uint64_t n = static_cast<std::uint64_t>(batch.atom_counts[s]) *
                            static_cast<std::uint64_t>(plans[static_cast<std::size_t>(s)].replicas);
    if (s > starts.back() && atoms + n > atom_budget) {
      starts.push_back(s);
      atoms = 0;
    }
    atoms += n;
  }
  starts.push_back(batch.structure_count);
  return starts;
}

bool make_simulation_box(const double* box9, const std::int32_t* pbc3, SimulationBox& out) {
  for (int k = 0; k < 9; ++k) out.box_row_major9[k] = box9[k];
  if (!invert_box(box9, out.inverse_row_major9)) return false;
  if (pbc3 == nullptr || pbc3[0] != 1 || pbc3[1] != 1 || pbc3[2] != 1) return false;
  out.pbc_flags[0] = out.pbc_flags[1] = out.pbc_flags[2] = 1;
  const double largest = std::numeric_limits<double>::max();
  return std::fabs(out.inverse_row_major9[0]) <= largest && std::fabs(out.inverse_row_major9[4]) <= largest &&
         std::fabs(out.inverse_row_major9[8]) <= largest;
}

}  // namespace quorvel::cuda_backend
