/*
 * Registers one process-wide CudaEngine and decides, from a model's protocol alone, which
 * evaluation paths run it (the force pipeline, the charge path of the driver, the descriptor
 * path), turning those decisions into capability bits and refusal messages. CudaEngine::load_model
 * builds a CudaModel, whose members are initialised in declaration order: the host parameters are
 * read first, and the protocol copy and the device upload are both taken from them. The model's
 * entries check the model kind and required output pointers before handing off to
 * evaluate_structure_batch or evaluate_descriptors. Both paths share the batch workspace that
 * ensure_batch_workspace reuses or replaces.
 */
#include "cuda_backend/cuda_engine.h"

#include <cmath>
#include <exception>
#include <stdexcept>

#include "core/engine_registry.h"
#include "core/last_error.h"
#include "cuda_backend/cuda_check.h"
#include "cuda_backend/descriptor_evaluation.h"
#include "cuda_backend/evaluation_driver.h"
#include "cuda_backend/host_memory.h"
#include "cuda_backend/spin_onsite.h"
#include "cuda_backend/workspace_plan.h"

namespace quorvel {

bool register_cuda_engine() {
  // A function-local static lives until the process ends, so the pointer handed to register_engine
  // stays valid for as long as the registry holds it.
  static cuda_backend::CudaEngine engine;
  // Attempted once; a registration that fails, by refusal or by running out
  // of memory, stays failed.
  static const bool registered = []() noexcept {
    // The lambda is noexcept, so an exception escaping it would terminate the process; catching
    // everything turns it into a remembered refusal instead.
    try {
      return register_engine(&engine);
    } catch (...) {
      return false;
    }
  }();
  return registered;
}

}  // namespace quorvel

// The C entry maps the remembered result to 1 (registered) or 0.
extern "C" QVL_API int32_t qvl_register_cuda_engine(void) noexcept {
  return quorvel::register_cuda_engine() ? 1 : 0;
}

namespace quorvel::cuda_backend {
namespace {

// Example: inner 1.0, outer 2.0 and radial cutoff 5.0 pass; outer 6.0 with radial 5.0 fails, as
// does a negative inner cutoff. Models without ZBL always pass.
bool zbl_within_pipeline(const ModelProtocol& p) {
  if (!p.has_zbl) return true;
  // Written so that a NaN fails every comparison.
  return !p.flexible_zbl && p.zbl_inner_cutoff >= 0.0 && p.zbl_outer_cutoff > p.zbl_inner_cutoff &&
         p.cutoff_radial >= p.zbl_outer_cutoff;
}

// The spin stages run shapes within the kernels' limits in which every type
// carries a spin and takes part in the spin environment.
bool spin_stages_run(const ModelProtocol& p) {
  // The stage flag is a compile-time constant, so a build without the spin stages refuses every
  // spin model here.
  return kSpinStagesAvailable && spin_core_shape_supported(p) && all_active(p.spin_dof_types, p.num_types) &&
         all_active(p.spin_env_types, p.num_types);
}

}  // namespace

bool force_pipeline_supported(const ModelProtocol& p) {
  // Only NEP versions 4 and 5 reach the later checks; any other version is refused before anything
  // else is looked at.
  if (p.version != 4 && p.version != 5) return false;
  // Charge models are judged by charge_path_supported instead, so this pipeline never claims them.
  if (p.charge_mode != 0) return false;
  // Models without spin skip the spin checks entirely.
  if (p.spin_mode != 0 && !spin_stages_run(p)) return false;
  if (!zbl_within_pipeline(p)) return false;
  // An angular order of 9 or more is refused; 8 is the largest that runs.
  return p.body_channels.l_max_3body <= 8;
}

bool charge_path_supported(const ModelProtocol& p) {
  return kChargeStagesAvailable && p.version == 4 && p.charge_mode > 0 && p.spin_mode == 0 && zbl_within_pipeline(p) &&
         p.body_channels.l_max_3body <= 8;
}

// The second branch is the charge path's condition without the stage flag and the ZBL test, so a
// version-4 charge model with flexible ZBL still gets descriptors though its forces are refused.
bool descriptors_supported(const ModelProtocol& p) {
  return force_pipeline_supported(p) ||
         (p.version == 4 && p.charge_mode > 0 && p.spin_mode == 0 && p.body_channels.l_max_3body <= 8);
}

std::string force_refusal_reason(const ModelProtocol& p, bool charge_path) {
  const std::string prefix = "the CUDA engine does not evaluate this model: ";
  // The predicate is chosen first: a charge model asked about the charge path is judged by
  // charge_path_supported, every other case by force_pipeline_supported. The descriptor path
  // always passes true here.
  if ((p.charge_mode > 0 && charge_path) ? charge_path_supported(p) : force_pipeline_supported(p)) return "";
  // The tests below are ordered and the first match wins: a version-5 charge model with spin
  // reports "charge and spin together", not the version message.
  if (p.charge_mode > 0 && !charge_path) return prefix + "charge models are evaluated by qvl_find_charge_batch only";
  if (p.charge_mode > 0 && p.spin_mode != 0) return prefix + "charge and spin together";
  if (p.charge_mode > 0 && p.version != 4) return prefix + "charge models of NEP versions other than 4";
  // Flexible ZBL also fails zbl_within_pipeline, so this test must come first or such models would
  // get the cutoff message.
  if (p.has_zbl && p.flexible_zbl) return prefix + "flexible ZBL parameters (zbl 0 0)";
  if (!zbl_within_pipeline(p)) return prefix + "ZBL outer cutoff beyond the radial cutoff";
  if (p.spin_mode != 0) {
    if (!spin_core_shape_supported(p)) return prefix + kSpinCoreShapeMessage;
    return prefix + "spin model in which some type carries no spin or takes no part in the spin environment";
  }
  // Reached for what no test above names, e.g. version 3, an angular order above 8, or a charge
  // model whose stages are not built in.
  return prefix + "unsupported model variant";
}

int refuse_argument(const std::string& message) {
  set_last_error(message);
  return QVL_STATUS_INVALID_ARGUMENT;
}

int refuse_unsupported(const std::string& message) {
  set_last_error(message);
  return QVL_STATUS_UNSUPPORTED;
}

std::uint64_t model_capabilities(const ModelProtocol& p) {
  // The CUDA bit is set for every model, whatever else it supports.
  std::uint64_t bits = QVL_CAPABILITY_CUDA;
  // Spin models always name what they are (0x8, 0x80); whether the stages
  // run them shows in the force bits.
  if (p.spin_mode > 0) bits |= QVL_CAPABILITY_SPIN | QVL_CAPABILITY_SPIN_FORCES;
  if (p.charge_mode > 0) {
    bits |= QVL_CAPABILITY_CHARGE;
    // Charge models can gain batch forces only here; they never gain LAMMPS forces, because
    // force_pipeline_supported refuses any nonzero charge_mode.
    if (charge_path_supported(p)) bits |= QVL_CAPABILITY_BATCH_FORCES;
  }
  if (force_pipeline_supported(p)) {
    bits |= QVL_CAPABILITY_BATCH_FORCES | QVL_CAPABILITY_LAMMPS_FORCES;
  }
  if (descriptors_supported(p)) bits |= QVL_CAPABILITY_DESCRIPTORS;
  return bits;
}

DeviceWorkspace& ensure_batch_workspace(CudaModel& model, std::uint64_t atom_capacity,
                                        std::uint64_t structure_capacity, bool spin_transfer) {
  BatchWorkspaceCache& cache = model.batch_cache();
  // The single-structure flag must match, not just the sizes: a cache planned for 1000 atoms in 4
  // structures is not reused for 500 atoms in 1 structure, so a fresh 500/1 workspace is built.
  const bool reusable = cache.workspace != nullptr &&
                        (cache.structure_capacity == 1) == (structure_capacity == 1) &&
                        cache.atom_capacity >= atom_capacity && cache.structure_capacity >= structure_capacity &&
                        (!spin_transfer || cache.spin_transfer);
  if (reusable) return *cache.workspace;
  const WorkspacePlan plan =
      make_internal_neighbor_workspace_plan(model.protocol(), atom_capacity, structure_capacity, spin_transfer);
  // The new workspace is built before the old one is released, so a throwing allocation leaves the
  // cache and its capacities untouched.
  auto fresh = std::make_unique<DeviceWorkspace>(plan);
  cache.workspace.reset();
  cache.workspace = std::move(fresh);
  cache.atom_capacity = atom_capacity;
  cache.structure_capacity = structure_capacity;
  cache.spin_transfer = spin_transfer;
  return *cache.workspace;
}

std::vector<float> copy_device_floats(const float* device, std::size_t count, const char* what) {
  std::vector<float> host = host_array<float>(count, what);
  // A count of zero skips the copy, so the device pointer is never read. A failed copy's pending
  // error is cleared so that a later launch check does not report it again.
  if (count > 0 && cudaMemcpy(host.data(), device, count * sizeof(float), cudaMemcpyDeviceToHost) != cudaSuccess) {
    (void)cudaGetLastError();
    throw std::runtime_error("failed to copy CUDA float output");
  }
  return host;
}

std::vector<double> copy_device_doubles(const double* device, std::size_t count, const char* what) {
  std::vector<double> host = host_array<double>(count, what);
  // Same rule as the float copy: no copy for zero elements, and the pending error is cleared
  // before raising.
  if (count > 0 && cudaMemcpy(host.data(), device, count * sizeof(double), cudaMemcpyDeviceToHost) != cudaSuccess) {
    (void)cudaGetLastError();
    throw std::runtime_error("failed to copy CUDA double output");
  }
  return host;
}

// ---------------------------------------------------------------------------
// Engine

EngineInfo CudaEngine::info() const { return EngineInfo{"cuda", kCudaEngineVersion, QVL_CAPABILITY_CUDA}; }

int CudaEngine::load_model(const std::string& path, std::unique_ptr<Model>& out) {
  // An empty path is refused before any file is read or any memory is allocated.
  if (path.empty()) return refuse_argument("model path is empty");
  try {
    auto model = std::make_unique<CudaModel>(path);
    // `out` is replaced only once the model is fully loaded and uploaded.
    out = std::move(model);
    return QVL_STATUS_OK;
  } catch (const UnsupportedModelProtocol& error) {
    out.reset();
    set_last_error(error.what());
    return QVL_STATUS_UNSUPPORTED;
  } catch (const std::bad_alloc&) {
    out.reset();
    set_last_error("out of host memory while loading the model file " + quoted_model_text(path, path.size()));
    return QVL_STATUS_RUNTIME_ERROR;
  } catch (const std::exception& error) {
    out.reset();
    set_last_error(error.what());
    return QVL_STATUS_RUNTIME_ERROR;
  }
}

// ---------------------------------------------------------------------------
// Model

CudaModel::CudaModel(const std::string& path)
    : host_parameters_(load_host_model_parameters(path)),
      protocol_(host_parameters_.protocol),
      device_model_(host_parameters_) {}

// Members are destroyed in reverse declaration order: the LAMMPS and batch workspaces go before
// the device model frees its arrays.
CudaModel::~CudaModel() = default;

int CudaModel::model_kind() const {
  // Spin is tested first, so a model with both spin and charge reports the spin kind.
  if (protocol_.spin_mode > 0) return QVL_MODEL_KIND_SPIN;
  if (protocol_.charge_mode > 0) return QVL_MODEL_KIND_CHARGE;
  return QVL_MODEL_KIND_ORDINARY;
}

int CudaModel::model_info(QvlModelInfo& info) const {
  info.cutoff_radial = protocol_.cutoff_radial;
  info.cutoff_angular = protocol_.cutoff_angular;
  info.cutoff_max = protocol_.cutoff_max;
  info.capabilities = model_capabilities(protocol_);
  info.num_types = protocol_.num_types;
  info.descriptor_dim = protocol_.descriptor_dim;
  return QVL_STATUS_OK;
}

int CudaModel::estimate_workspace(int atom_capacity, int structure_capacity, QvlWorkspaceEstimate& estimate) const {
  // The casts below rely on this check: only capacities of at least 1 reach them.
  if (atom_capacity < 1 || structure_capacity < 1) {
    return refuse_argument("workspace estimate needs at least one atom and one structure");
  }
  // The estimate is planned without the spin-transfer array, whatever the model's kind.
  const WorkspacePlan plan = make_internal_neighbor_workspace_plan(
      protocol_, static_cast<std::uint64_t>(atom_capacity), static_cast<std::uint64_t>(structure_capacity), false);
  estimate.model_bytes = device_model_.upload_summary().total_bytes;
  estimate.workspace_bytes = plan.total_bytes();
  estimate.total_bytes = estimate.model_bytes + estimate.workspace_bytes;
  estimate.atom_capacity = atom_capacity;
  estimate.structure_capacity = structure_capacity;
  return QVL_STATUS_OK;
}

int CudaModel::find_force_batch(const QvlStructureBatch& batch, QvlFindForceResult& result) {
  // Charge models are evaluated only through the charge entry.
  if (protocol_.spin_mode <= 0 && protocol_.charge_mode > 0) {
    return refuse_unsupported("charge models require qvl_find_charge_batch");
  }
  return evaluate_structure_batch(*this, batch, result);
}

int CudaModel::find_charge_batch(const QvlStructureBatch& batch, QvlFindForceResult& result) {
  if (protocol_.spin_mode > 0 || protocol_.charge_mode <= 0) {
    return refuse_unsupported("calculate_charge requires a charge NEP model");
  }
  // Both per-atom outputs are required before evaluation starts, so a missing one refuses the call
  // without touching the device.
  if (result.charges == nullptr) {
    return refuse_argument("QvlFindForceResult.charges is null; charge models write per-atom charges");
  }
  if (result.bec == nullptr) {
    return refuse_argument("QvlFindForceResult.bec is null; charge models write Born effective charges");
  }
  return evaluate_structure_batch(*this, batch, result);
}

int CudaModel::find_descriptors(const QvlStructureBatch& batch, QvlFindDescriptorResult& result) {
  return evaluate_descriptors(*this, batch, result);
}

// The arguments are ignored; the call always answers unsupported.
int CudaModel::compute_dftd3_batch(const QvlStructureBatch&, const QvlDftd3Parameters&, QvlDftd3Result&, bool) {
  set_last_error("the CUDA engine does not provide DFT-D3");
  return QVL_STATUS_UNSUPPORTED;
}

}  // namespace quorvel::cuda_backend
