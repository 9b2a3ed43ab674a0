/*
 * Evaluates a model's forces for LAMMPS from either host-side or device-side neighbour lists, and
 * keeps an optional per-call timing profile. The host path checks its input, counts the atoms its
 * lists reach, plans a workspace for that one call, stages the lists, zeroes the accumulators,
 * runs the force pipeline, copies everything back and checks it is finite, then scatters rows and
 * sums the totals. The device path checks the record, picks capacities and decides whether the
 * workspace cached in lammps_cache_ must be rebuilt, then stages, clears, runs the pipeline and
 * writes into the caller's device arrays. A process-wide atomic counter shared by all models
 * decides which device calls are profiled.
 */
#include "cuda_backend/lammps_evaluation.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/last_error.h"
#include "cuda_backend/cuda_check.h"
#include "cuda_backend/cuda_engine.h"
#include "cuda_backend/device_output.h"
#include "cuda_backend/entry_status.h"
#include "cuda_backend/event_timer.h"
#include "cuda_backend/force_pipeline.h"
#include "cuda_backend/lammps_staging.h"
#include "cuda_backend/output_checks.h"
#include "cuda_backend/workspace_plan.h"

namespace quorvel::cuda_backend {
namespace {

// ---------------------------------------------------------------------------
// Pair profile

std::atomic<std::int32_t> pair_profile_sample_counter{0};

// A base-10 integer as strtol reads it; false when the text has no digits.
bool parse_environment_integer(const char* text, std::int32_t& value) {
  // Null or empty text is refused before strtol runs.
  if (text == nullptr || text[0] == '\0') return false;
  char* end = nullptr;
  // strtol skips leading whitespace, takes a sign and stops at the first non-digit, so "7abc"
  // reads as 7 and " -2" as -2.
  const long parsed = std::strtol(text, &end, 10);
  if (end == text) return false;
  value = static_cast<std::int32_t>(parsed);
  return true;
}

std::int32_t process_rank() {
  // The first variable that parses to a non-negative value wins: with OMPI_COMM_WORLD_RANK unset
  // and PMI_RANK "3" the rank is 3, and a negative value falls through to the next name.
  for (const char* name : {"OMPI_COMM_WORLD_RANK", "PMI_RANK", "PMIX_RANK", "SLURM_PROCID"}) {
    std::int32_t rank = 0;
    if (parse_environment_integer(std::getenv(name), rank) && rank >= 0) return rank;
  }
  // A process with none of these variables counts as rank 0, so it matches the default target
  // rank.
  return 0;
}

// The sample limit of this process: false when profiling is off (switch
// unset or empty, or another rank); `limit` <= 0 means no limit.
bool profiling_configured(std::int32_t& limit) {
  // Any non-empty value turns profiling on, even one without digits.
  const char* switch_value = std::getenv("QUORVEL_PROFILE_PAIR");
  if (switch_value == nullptr || switch_value[0] == '\0') return false;
  std::int32_t target_rank = 0;
  // An unset or digitless rank variable selects rank 0.
  if (!parse_environment_integer(std::getenv("QUORVEL_PROFILE_PAIR_RANK"), target_rank)) target_rank = 0;
  if (target_rank != process_rank()) return false;
  limit = 5;
  // The value of the switch is also the limit: "20" gives 20, "on" gives 5, "0" or "-1" give no
  // limit.
  if (!parse_environment_integer(switch_value, limit)) limit = 5;
  return true;
}

// The INT32_MAX test keeps taken + 1 from overflowing even when there is no limit.
bool below_limit(std::int32_t taken, std::int32_t limit) {
  return (limit <= 0 || taken < limit) && taken < INT32_MAX;
}

// The number of the sample this call takes, or 0 when it is not profiled.
// The limit check and the count are one step, so that calls on separate
// models never take more samples than the limit between them.
std::int32_t claim_profile_sample() {
  std::int32_t limit = 0;
  if (!profiling_configured(limit)) return 0;
  // Relaxed ordering is enough because the counter guards only its own value.
  std::int32_t taken = pair_profile_sample_counter.load(std::memory_order_relaxed);
  do {
    // On a failed exchange compare_exchange_weak reloads `taken`, so the limit is checked again
    // against the current count. With limit 5, a call that sees 4 claims sample 5, and a racing
    // call then sees 5 and returns 0.
    if (!below_limit(taken, limit)) return 0;
  } while (!pair_profile_sample_counter.compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed));
  // Samples are numbered from 1, which leaves 0 free to mean that the call is not profiled.
  return taken + 1;
}

// Timer and identity of one sampled device-list call; the timer's event
// failures are ignored: profiling never changes a call's result.
class PairProfile {
 public:
  // Each constructed profile claims at most one sample. sample_ is declared before timer_, so it
  // is already set when timer_ is built, and the timer is enabled only for sampled calls.
  PairProfile(std::int32_t nlocal, bool rebuild)
      : sample_(claim_profile_sample()), nlocal_(nlocal), rebuild_(rebuild), timer_(sample_ > 0) {}

  bool enabled() const { return sample_ > 0; }

  // Milliseconds since the last mark into `field`; the next lap starts now.
  void lap(float& field) {
    // On unsampled calls `field` keeps its value, which is 0 at the call site.
    if (enabled()) field = timer_.lap();
  }
  // Called after the pipeline so that output_ms covers only the output writing; the pipeline's
  // stages are timed separately in ForcePipelineTimings.
  void restart() { timer_.restart(); }

  void write_line(float stage_ms, float clear_ms, const ForcePipelineTimings& timings, float output_ms) const {
    // Unsampled calls print nothing, so an evaluation writes at most one line.
    if (!enabled()) return;
    const std::string line =
        format_pair_profile_line(sample_, nlocal_, rebuild_, stage_ms, clear_ms, timings, output_ms);
    std::fputs(line.c_str(), stderr);
  }

 private:
  // Number of the claimed sample, or 0 when this call is not profiled.
  std::int32_t sample_;
  std::int32_t nlocal_;
  bool rebuild_;
  // Must stay declared after sample_, since its constructor argument reads sample_.
  BestEffortTimer timer_;
};

// ---------------------------------------------------------------------------
// Shared pieces

void clear_device_doubles(double* data, std::uint64_t count) {
  // A zero count returns at once without calling cudaMemset.
  if (count == 0) return;
  // cudaGetLastError resets the recorded CUDA error, so a later check does not report this failure
  // a second time.
  if (cudaMemset(data, 0, count * sizeof(double)) != cudaSuccess) {
    (void)cudaGetLastError();
    throw std::runtime_error("failed to clear CUDA double buffer");
  }
}

// Records the message for the caller, then returns the status code.
int fail_invalid_argument(const char* message) {
  set_last_error(message);
  return QVL_STATUS_INVALID_ARGUMENT;
}

// The first rule of the device-list record's required fields (nlocal to
// the force strides) that `input` and `result` break, as "<field> <rule>";
// "" when all hold.
std::string device_record_fault(const QvlLammpsDeviceNeighborInput& input,
                                const QvlLammpsDeviceNeighborResult& result) {
  // Order matters because only the first broken rule is reported: with nlocal -1 and ilist null
  // the message is "nlocal must be >= 0". Every condition is evaluated before the loop runs, and
  // none of them dereferences a pointer.
  const std::pair<bool, const char*> rules[] = {
      {input.nlocal >= 0, "nlocal must be >= 0"},
      {input.nall >= input.nlocal, "nall must be >= nlocal"},
      {input.inum > 0, "inum must be > 0"},
      {input.max_neighbors >= 0, "max_neighbors must be >= 0"},
      {input.neighbor_rows > 0, "neighbor_rows must be > 0"},
      {input.numneigh_length > 0, "numneigh_length must be > 0"},
      {input.ilist != nullptr, "ilist is null"},
      {input.numneigh != nullptr, "numneigh is null"},
      {input.neighbors != nullptr, "neighbors is null"},
      {input.neighbor_atom_stride > 0, "neighbor_atom_stride must be > 0"},
      {input.neighbor_slot_stride > 0, "neighbor_slot_stride must be > 0"},
      {input.types != nullptr, "types is null"},
      {input.positions != nullptr, "positions is null"},
      {input.position_atom_stride > 0, "position_atom_stride must be > 0"},
      {input.position_component_stride > 0, "position_component_stride must be > 0"},
      {result.forces != nullptr, "result forces is null"},
      {result.forces_atom_stride > 0, "result forces_atom_stride must be > 0"},
      {result.forces_component_stride > 0, "result forces_component_stride must be > 0"}};
  for (const auto& [holds, rule] : rules) {
    if (!holds) return rule;
  }
  // An empty string means every rule holds; the caller tests empty().
  return "";
}

// Atoms of a host-list evaluation: the largest of nlocal, one more than each
// non-negative ilist entry and one more than each masked neighbour of their
// rows (rows that are null or whose count is not positive are skipped).
std::int64_t host_list_atom_count(const QvlLammpsNeighborInput& input) {
  // Starting from nlocal counts local atoms even when ilist leaves them out. With nlocal 2, ilist
  // {0, 1} and atom 1's row holding 5, the count is 6.
  std::int64_t n = input.nlocal;
  for (std::int32_t k = 0; k < input.inum; ++k) {
    const std::int32_t i = input.ilist[k];
    // Negative ilist entries are skipped, along with their rows.
    if (i < 0) continue;
    n = std::max<std::int64_t>(n, static_cast<std::int64_t>(i) + 1);
    // numneigh and firstneigh are indexed by atom index i, not by list position k.
    const std::int32_t c = input.numneigh[i];
    const std::int32_t* row = input.firstneigh[i];
    if (c <= 0 || row == nullptr) continue;
    for (std::int32_t j = 0; j < c; ++j) {
      // Entries are masked with kLammpsNeighborMask before one is added, so bits outside the mask
      // do not raise the count.
      n = std::max<std::int64_t>(n, static_cast<std::int64_t>(row[j] & kLammpsNeighborMask) + 1);
    }
  }
  return n;
}

}  // namespace

// Counts claimed samples, including those of calls that later failed.
std::int32_t pair_profile_samples_taken() { return pair_profile_sample_counter.load(std::memory_order_relaxed); }

// Runs the same test as claim_profile_sample but without the exchange, so a concurrent call can
// still take the last sample before this caller does.
bool pair_profile_would_sample() {
  std::int32_t limit = 0;
  return profiling_configured(limit) &&
         below_limit(pair_profile_sample_counter.load(std::memory_order_relaxed), limit);
}

std::string format_pair_profile_line(std::int32_t sample, std::int32_t nlocal, bool rebuild, float stage_ms,
                                     float clear_ms, const ForcePipelineTimings& t, float output_ms) {
  // The total adds every stage in float, so it is the sum of the printed fields, give or take
  // rounding.
  float total = stage_ms;
  total += clear_ms;
  total += t.descriptor_ann_ms;
  total += t.radial_force_ms;
  total += t.angular_force_ms;
  total += t.zbl_force_ms;
  total += t.spin_onsite_ms;
  total += t.spin_density_ms;
  total += t.spin_chiral_ms;
  total += output_ms;
  char line[512];
  // The buffer holds 512 bytes, and snprintf truncates anything longer.
  std::snprintf(line, sizeof(line),
                "QVL_PAIR_PROFILE sample=%d nlocal=%d rebuild=%d stage_ms=%.3f clear_ms=%.3f "
                "descriptor_ann_ms=%.3f radial_force_ms=%.3f angular_force_ms=%.3f zbl_force_ms=%.3f "
                "spin_onsite_ms=%.3f spin_density_ms=%.3f spin_chiral_ms=%.3f output_ms=%.3f total_ms=%.3f\n",
                sample, nlocal, rebuild ? 1 : 0, double{stage_ms}, double{clear_ms}, double{t.descriptor_ann_ms},
                double{t.radial_force_ms}, double{t.angular_force_ms}, double{t.zbl_force_ms},
                double{t.spin_onsite_ms}, double{t.spin_density_ms}, double{t.spin_chiral_ms}, double{output_ms},
                double{total});
  return line;
}

// ---------------------------------------------------------------------------
// Host lists

int CudaModel::find_force_lammps_neighbors(const QvlLammpsNeighborInput& input, QvlLammpsNeighborResult& result) {
  // Counts are checked before pointers so that a negative count is named even when a pointer is
  // also missing.
  if (input.nlocal < 0) {
    return refuse_argument("QvlLammpsNeighborInput.nlocal is " + std::to_string(input.nlocal) + "; it must be >= 0");
  }
  if (input.inum < 0) {
    return refuse_argument("QvlLammpsNeighborInput.inum is " + std::to_string(input.inum) + "; it must be >= 0");
  }
  // These nine pointers are required; per_atom_energy, per_atom_virial, mforces and spin_transfer
  // are optional and are written only when given.
  const std::pair<const void*, const char*> required[] = {
      {input.ilist, "QvlLammpsNeighborInput.ilist"},         {input.numneigh, "QvlLammpsNeighborInput.numneigh"},
      {input.firstneigh, "QvlLammpsNeighborInput.firstneigh"}, {input.types, "QvlLammpsNeighborInput.types"},
      {input.type_map, "QvlLammpsNeighborInput.type_map"},   {input.positions, "QvlLammpsNeighborInput.positions"},
      {result.energy, "QvlLammpsNeighborResult.energy"},     {result.virial, "QvlLammpsNeighborResult.virial"},
      {result.forces, "QvlLammpsNeighborResult.forces"}};
  for (const auto& [pointer, name] : required) {
    if (pointer == nullptr) return refuse_argument(std::string(name) + " is null");
  }
  // Cancellation is checked before any host scan or device work.
  if (cancel_is_requested()) return QVL_STATUS_CANCELLED;
  const ModelProtocol& protocol = protocol_;
  if (const std::string reason = force_refusal_reason(protocol, false); !reason.empty()) return refuse_unsupported(reason);
  const bool spin = protocol.spin_mode != 0;
  // Spin transfer on a non-spin model is refused, whereas mforces on a non-spin model is left
  // unwritten (see the spin test further down).
  if (result.spin_transfer != nullptr && !spin) {
    return refuse_unsupported("QvlLammpsNeighborResult.spin_transfer is given; only spin models write spin transfer");
  }
  // Runs before the lambda and reads numneigh and firstneigh at every non-negative ilist entry, so
  // those entries must be valid indices.
  const std::int64_t atoms = host_list_atom_count(input);
  // The count is below 1 only when nlocal is 0 and ilist has no non-negative entry.
  if (atoms < 1) return refuse_argument("LAMMPS neighbor input has no atoms (nlocal and inum are 0)");

  return with_status("evaluating the LAMMPS host neighbor lists", [&]() -> int {
    // The staging refuses a repeated ilist entry; an ilist longer than the
    // atoms (only repeats make one) is named here already, before the
    // workspace is sized by inum and would report it as more active atoms
    // than atoms.
    if (input.inum > atoms) refuse_repeated_lammps_active_atoms(input);
    // The count is 64-bit, and a neighbour index near INT32_MAX plus one can exceed the int range
    // that n uses.
    require(atoms <= INT32_MAX, "LAMMPS input exceeds the atom index range");
    const int n = static_cast<int>(atoms);
    const bool per_atom_virial = result.per_atom_virial != nullptr;
    const bool spin_transfer = result.spin_transfer != nullptr;
    // Planned for exactly n atoms and inum active atoms, with no margin and no reuse; it is freed
    // before the results are checked.
    DeviceWorkspace workspace(make_external_neighbor_workspace_plan(protocol, static_cast<std::uint64_t>(n),
                                                                    static_cast<std::uint64_t>(input.inum), false,
                                                                    spin_transfer));
    stage_lammps_external_neighbors_on_device(input, protocol, workspace);

    const DeviceWorkspaceView view = workspace.view();
    // The capacity may exceed n; in these structure-of-arrays buffers, component c of atom i sits
    // at c * capacity + i.
    const std::uint64_t capacity = view.atom_capacity;
    // Zeroed over the whole capacity before the pipeline fills them.
    clear_device_doubles(view.potential, capacity);
    clear_device_doubles(view.force_soa3, 3 * capacity);
    if (view.mforce_soa3 != nullptr) clear_device_doubles(view.mforce_soa3, 3 * capacity);
    clear_device_doubles(view.virial_soa9, 9 * capacity);

    ForceEvaluationRequest request;
    request.topology = ForceTopology::per_structure;
    request.virial_target = per_atom_virial ? VirialTarget::per_atom : VirialTarget::total;
    request.compute_energy = true;
    request.spin_transfer = spin_transfer;
    // A null timings pointer means the host path is never profiled.
    run_force_pipeline(protocol, request, n, identity_simulation_box(), device_model_, workspace, nullptr);

    const std::vector<double> potential =
        copy_device_doubles(view.potential, capacity, "the host copy of the LAMMPS per-atom energies");
    const std::vector<double> forces =
        copy_device_doubles(view.force_soa3, 3 * capacity, "the host copy of the LAMMPS forces");
    std::vector<double> mforces;
    if (result.mforces != nullptr && spin) {
      mforces = copy_device_doubles(view.mforce_soa3, 3 * capacity, "the host copy of the LAMMPS magnetic forces");
    }
    const std::vector<double> virials =
        copy_device_doubles(view.virial_soa9, 9 * capacity, "the host copy of the LAMMPS per-atom virials");
    std::vector<float> transfer;
    if (spin_transfer) {
      transfer = copy_device_floats(view.spin_transfer_soa9, 9 * capacity, "the host copy of the LAMMPS spin transfer");
    }
    // Device memory is freed before the finiteness checks, so it is returned even when one of them
    // throws.
    workspace.release();
    // Nothing is written when a value the caller would receive is not finite.
    require_finite_lammps_atoms("energy", potential, capacity, 1, input.nlocal);
    require_finite_lammps_atoms("force", forces, capacity, 3, input.nlocal);
    if (!mforces.empty()) require_finite_lammps_atoms("magnetic force", mforces, capacity, 3, input.nlocal);
    // Virials are checked over all n atoms only when per-atom rows are written; otherwise only the
    // local rows, which feed the totals, are checked.
    require_finite_lammps_atoms("virial", virials, capacity, 9, per_atom_virial ? n : input.nlocal);
    if (spin_transfer) require_finite_lammps_atoms("spin transfer", transfer, capacity, 9, n);

    // Local atoms: energies, forces, magnetic forces.
    double energy = 0.0;
    // Only local atoms contribute to the energy and receive forces; ghost atoms' energies are left
    // out.
    for (int i = 0; i < input.nlocal; ++i) {
      const double e = potential[static_cast<std::size_t>(i)];
      energy += e;
      if (result.per_atom_energy != nullptr) result.per_atom_energy[i] = e;
      // Null rows in the caller's arrays are skipped, not treated as errors.
      if (double* row = result.forces[i]; row != nullptr) {
        for (std::uint64_t c = 0; c < 3; ++c) row[c] = forces[c * capacity + static_cast<std::uint64_t>(i)];
      }
      if (!mforces.empty()) {
        if (double* row = result.mforces[i]; row != nullptr) {
          for (std::uint64_t c = 0; c < 3; ++c) row[c] = mforces[c * capacity + static_cast<std::uint64_t>(i)];
        }
      }
    }
    // Every atom of the evaluation: per-atom virials and spin transfer.
    for (int i = 0; i < n; ++i) {
      const std::uint64_t atom = static_cast<std::uint64_t>(i);
      if (per_atom_virial) {
        if (double* row = result.per_atom_virial[i]; row != nullptr) {
          for (std::uint64_t c = 0; c < 9; ++c) row[c] = virials[c * capacity + atom];
        }
      }
      if (spin_transfer) {
        if (double* row = result.spin_transfer[i]; row != nullptr) {
          // Spin transfer is held in float on the device and widened to double for the caller.
          for (std::uint64_t c = 0; c < 9; ++c) row[c] = static_cast<double>(transfer[c * capacity + atom]);
        }
      }
    }
    // Totals over the local atoms. With either target the local rows hold
    // the whole virial of the local energies (per-atom rows of ghost atoms
    // also carry pairs of ghost centres, whose energies are not local).
    double sums[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (std::uint64_t c = 0; c < 9; ++c) {
      for (int i = 0; i < input.nlocal; ++i) sums[c] += virials[c * capacity + static_cast<std::uint64_t>(i)];
    }
    // The first three sums are copied, and each of the last three results averages the pairs (3,
    // 6), (4, 7) and (5, 8). With sums[3] = 2 and sums[6] = 4, virial[3] is 3.
    result.virial[0] = sums[0];
    result.virial[1] = sums[1];
    result.virial[2] = sums[2];
    result.virial[3] = (sums[3] + sums[6]) * 0.5;
    result.virial[4] = (sums[4] + sums[7]) * 0.5;
    result.virial[5] = (sums[5] + sums[8]) * 0.5;
    result.energy[0] = energy;
    // Cancellation is checked again only after every output is written, so a cancelled call has
    // still filled the caller's arrays.
    return cancel_is_requested() ? QVL_STATUS_CANCELLED : QVL_STATUS_OK;
  });
}

// ---------------------------------------------------------------------------
// Device lists

int CudaModel::find_force_lammps_device_neighbors(const QvlLammpsDeviceNeighborInput& input,
                                                  QvlLammpsDeviceNeighborResult& result) {
  // All required fields are checked first, and failures are reported through refuse_argument.
  if (const std::string fault = device_record_fault(input, result); !fault.empty()) {
    return refuse_argument("invalid device LAMMPS neighbor input or force output: " + fault);
  }

  const ModelProtocol& model_protocol = protocol_;
  const bool spin = model_protocol.spin_mode != 0;
  const bool totals = result.energy != nullptr;
  // Totals need both pointers or neither; one without the other is refused.
  if ((result.energy == nullptr) != (result.virial == nullptr)) {
    return fail_invalid_argument("device LAMMPS totals require both energy and virial pointers");
  }
  if (result.per_atom_virial != nullptr &&
      (result.per_atom_virial_atom_stride < 1 || result.per_atom_virial_component_stride < 1)) {
    return fail_invalid_argument("invalid device LAMMPS per-atom virial layout");
  }
  // A null map must have length 0, and a given map needs at least one entry.
  if ((input.type_map == nullptr && input.type_map_length != 0) ||
      (input.type_map != nullptr && input.type_map_length < 1)) {
    return fail_invalid_argument("invalid device LAMMPS type map layout");
  }
  // Spin models cannot run without device spins in a valid layout.
  if (spin && (input.spins == nullptr || input.spin_atom_stride < 1 || input.spin_component_stride < 1)) {
    return fail_invalid_argument("spin model requires valid device LAMMPS spins");
  }
  if (result.mforces != nullptr && (result.mforces_atom_stride < 1 || result.mforces_component_stride < 1)) {
    return fail_invalid_argument("invalid device LAMMPS mforce layout");
  }
  if (result.spin_transfer != nullptr) {
    if (result.spin_transfer_atom_stride < 1 || result.spin_transfer_component_stride < 1) {
      return fail_invalid_argument("invalid device spin-transfer layout");
    }
    if (!spin) {
      return refuse_unsupported(
          "QvlLammpsDeviceNeighborResult.spin_transfer is given; only spin models write spin transfer");
    }
  }
  if (cancel_is_requested()) return QVL_STATUS_CANCELLED;
  if (const std::string reason = force_refusal_reason(model_protocol, false); !reason.empty()) {
    return refuse_unsupported(reason);
  }

  return with_status("evaluating the LAMMPS device neighbor lists", [&]() -> int {
    // The cache lives on the model and persists across calls, so each call may reuse or replace
    // the workspace left by the previous one.
    LammpsWorkspaceCache& cache = lammps_cache_;
    const bool cached = cache.workspace != nullptr;
    const std::uint64_t nall = static_cast<std::uint64_t>(input.nall);
    const std::uint64_t inum = static_cast<std::uint64_t>(input.inum);
    std::uint64_t atom_capacity = 0;
    // Structure-of-arrays positions (atom stride 1) set the capacity to their component stride:
    // with nall 1000 and component stride 1024 the capacity is 1024.
    if (input.position_atom_stride == 1 && static_cast<std::uint64_t>(input.position_component_stride) >= nall) {
      atom_capacity = static_cast<std::uint64_t>(input.position_component_stride);
    } else if (cached && cache.atom_capacity >= nall) {
      atom_capacity = cache.atom_capacity;
    } else {
      // Grows with a margin: nall 10000 gives 10000 + 156 + 1024 = 11180.
      atom_capacity = nall + (nall >> 6) + 1024;
    }
    std::uint64_t active_capacity =
        (cached && cache.active_atom_capacity >= inum) ? cache.active_atom_capacity : inum + (inum >> 6) + 1024;
    // There cannot be more active atoms than atoms.
    active_capacity = std::min(active_capacity, atom_capacity);

    // The call's lists hold at most max_neighbors slots. The staging reads
    // no more than max_neighbors entries of a row, so with max_neighbors 0
    // every list stays empty; the capacities the stages are planned and run
    // with stay at least 1 all the same.
    ModelProtocol protocol = model_protocol;
    const std::int32_t list_slots = std::max<std::int32_t>(input.max_neighbors, 1);
    // With a model capacity of 200 and max_neighbors 80 the stages plan for 80 slots; with
    // max_neighbors 0 they plan for 1.
    protocol.radial_neighbor_capacity = std::min(protocol.radial_neighbor_capacity, list_slots);
    protocol.angular_neighbor_capacity = std::min(protocol.angular_neighbor_capacity, list_slots);
    // Lists longer than the model's own capacities are validated during staging.
    bool validate = input.max_neighbors > model_protocol.radial_neighbor_capacity ||
                    input.max_neighbors > model_protocol.angular_neighbor_capacity;

    const bool need_sink = result.per_atom_virial != nullptr;
    const bool need_transfer = result.spin_transfer != nullptr;
    // Capacities only grow. A call with a smaller max_neighbors reuses a workspace built for
    // larger lists, and a later call needing a virial sink or spin transfer forces a rebuild.
    const bool rebuild = !cached || cache.atom_capacity < atom_capacity ||
                         cache.active_atom_capacity < active_capacity ||
                         cache.radial_capacity < protocol.radial_neighbor_capacity ||
                         cache.angular_capacity < protocol.angular_neighbor_capacity ||
                         (need_sink && !cache.virial_sink) || (need_transfer && !cache.spin_transfer);
    // Every rebuilt workspace is validated on its first use.
    validate = validate || rebuild;

    // Created after the rebuild decision, so the printed line records whether this call rebuilt.
    PairProfile profile(input.nlocal, rebuild);

    if (rebuild) {
      auto fresh = std::make_unique<DeviceWorkspace>(make_external_neighbor_workspace_plan(
          protocol, atom_capacity, active_capacity, need_sink, need_transfer));
      // The new workspace is planned and allocated before any cache field changes, so a throw
      // while building it leaves the old workspace and its capacities consistent.
      cache.workspace = std::move(fresh);  // the old workspace goes only now
      cache.atom_capacity = atom_capacity;
      cache.active_atom_capacity = active_capacity;
      cache.radial_capacity = protocol.radial_neighbor_capacity;
      cache.angular_capacity = protocol.angular_neighbor_capacity;
      cache.virial_sink = need_sink;
      cache.spin_transfer = need_transfer;
    }
    DeviceWorkspace& workspace = *cache.workspace;

    float stage_ms = 0.0f, clear_ms = 0.0f, output_ms = 0.0f;
    stage_lammps_device_neighbors_on_device(input, protocol, workspace, validate);
    profile.lap(stage_ms);

    const DeviceWorkspaceView view = workspace.view();
    const std::uint64_t capacity = view.atom_capacity;
    const bool energy_wanted = totals || result.per_atom_energy != nullptr;
    // Energies come only from local centres, so only nlocal entries are cleared, while forces of
    // all nall atoms are cleared over the whole capacity.
    if (energy_wanted) clear_device_doubles(view.potential, static_cast<std::uint64_t>(input.nlocal));
    clear_device_doubles(view.force_soa3, 3 * capacity);
    if (view.mforce_soa3 != nullptr) clear_device_doubles(view.mforce_soa3, 3 * capacity);
    if (totals || result.per_atom_virial != nullptr) clear_device_doubles(view.virial_soa9, 9 * capacity);
    profile.lap(clear_ms);

    ForceEvaluationRequest request;
    request.topology = ForceTopology::external;
    // Per-atom virials take precedence; with neither totals nor per-atom rows the pipeline
    // computes no virial, and the virial buffer is left uncleared.
    request.virial_target = result.per_atom_virial != nullptr ? VirialTarget::per_atom
                            : totals                          ? VirialTarget::total
                                                              : VirialTarget::none;
    request.compute_energy = energy_wanted;
    request.spin_transfer = need_transfer;
    ForcePipelineTimings timings{};
    // Only the nlocal local centres are evaluated; their pair contributions reach ghost atoms
    // through the external topology.
    run_force_pipeline(protocol, request, input.nlocal, identity_simulation_box(), device_model_, workspace,
                       profile.enabled() ? &timings : nullptr);
    profile.restart();

    // Writes into the caller's device arrays with the workspace's SoA layout.
    write_lammps_device_outputs(input, result, workspace);
    profile.lap(output_ms);
    profile.write_line(stage_ms, clear_ms, timings, output_ms);
    // The result reports cancellation even though the outputs have already been written.
    return cancel_is_requested() ? QVL_STATUS_CANCELLED : QVL_STATUS_OK;
  });
}

}  // namespace quorvel::cuda_backend
