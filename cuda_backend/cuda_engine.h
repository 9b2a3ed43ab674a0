#pragma once

// The CUDA engine ("cuda") and its model: the implementation of the
// backend interfaces behind the exported qvl_ functions. A CudaModel owns a
// loaded model's host parameters, a copy of its protocol, its uploaded
// parameter arrays and the workspaces that its evaluation paths build on
// first use and keep between calls. Host code only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/engine.h"
#include "core/export.h"
#include "cuda_backend/device_model.h"
#include "cuda_backend/device_workspace.h"
#include "cuda_backend/model_file.h"
#include "cuda_backend/model_protocol.h"
#include "quorvel/quorvel.h"

namespace quorvel {

// Registers the one process-wide CUDA engine with register_engine on the
// first call and returns the result of that registration on every call.
// Thread-safe; never raises. Registration is attempted once: a failure (a
// refusal, or an exception such as running out of memory, which counts as
// refused) is remembered like a success.
QUORVEL_EXPORT bool register_cuda_engine();

}  // namespace quorvel

namespace quorvel::cuda_backend {

// Version text the engine reports.
inline constexpr const char* kCudaEngineVersion = "1.0.1";

// Whether this build carries the GPU stages of spin and of charge models. The
// spin descriptor and spin force stages slot into the force pipeline
// (force_pipeline.cpp), the charge stages into the charge pipeline of the
// driver (charge_pipeline.cpp). Without them such models still load and report
// their kind, but lack the force capabilities, and their force and charge
// operations answer "unsupported" with an empty last error; with them the
// capability bits, the force and charge entries and the descriptor path
// follow.
inline constexpr bool kSpinStagesAvailable = true;
inline constexpr bool kChargeStagesAvailable = true;

// True when the force pipeline runs the model: NEP version 4 or 5, no
// charges, a spin shape within the spin kernels' limits with every type
// active for spin, fixed ZBL cutoffs that the radial list reaches, angular
// orders up to 8.
bool force_pipeline_supported(const ModelProtocol& protocol);

// True when the charge path of the driver runs the model: a NEP version 4
// charge model (the only version the charge network serves) without spin, fixed ZBL cutoffs that the radial list reaches, angular
// orders up to 8.
bool charge_path_supported(const ModelProtocol& protocol);

// True when find_descriptors serves the model: everything the force pipeline
// runs, and NEP version 4 charge models without spin with angular orders up
// to 8.
bool descriptors_supported(const ModelProtocol& protocol);

// Why the force pipeline (or, for charge models when `charge_path` is set,
// the charge path of the driver) does not run the model: a message for a
// status-2 refusal, or "" when it runs.
std::string force_refusal_reason(const ModelProtocol& protocol, bool charge_path);

// Sets the last error to `message` and returns 1 (an argument the caller
// must change) or 2 (`unsupported`: a request this engine does not serve).
int refuse_argument(const std::string& message);
int refuse_unsupported(const std::string& message);

// Capability bits a model reports in QvlModelInfo.
std::uint64_t model_capabilities(const ModelProtocol& protocol);

// Blocking device-to-host copies into new host vectors, `what` naming the
// copy. A failed copy raises "failed to copy CUDA float output" / "failed to
// copy CUDA double output"; a vector that cannot be allocated raises "cannot
// allocate <what>, <bytes> bytes of host memory".
std::vector<float> copy_device_floats(const float* device, std::size_t count, const char* what);
std::vector<double> copy_device_doubles(const double* device, std::size_t count, const char* what);

class CudaEngine final : public Engine {
 public:
  EngineInfo info() const override;
  // 1 for an empty path (nothing touched); 2 with the reader's message for
  // a model variant no stage runs; 4 with the error's text for every other
  // failure (unreadable or malformed file, failed upload). `out` is emptied
  // on failure.
  int load_model(const std::string& path, std::unique_ptr<Model>& out) override;
};

// The workspace of the structure-batch and descriptor paths with the
// capacities it was built for.
struct BatchWorkspaceCache {
  std::unique_ptr<DeviceWorkspace> workspace;
  std::uint64_t atom_capacity = 0;
  std::uint64_t structure_capacity = 0;
  bool spin_transfer = false;
};

// The workspace of the LAMMPS device-list path with what it was planned
// for (capacities, the call's neighbour capacities, optional arrays).
struct LammpsWorkspaceCache {
  std::unique_ptr<DeviceWorkspace> workspace;
  std::uint64_t atom_capacity = 0;
  std::uint64_t active_atom_capacity = 0;
  std::int32_t radial_capacity = 0;
  std::int32_t angular_capacity = 0;
  bool virial_sink = false;
  bool spin_transfer = false;
};

class CudaModel final : public Model {
 public:
  // Reads the model file, keeps a copy of its protocol and uploads the
  // parameters to the current device. Raises what the reader and the upload
  // raise.
  explicit CudaModel(const std::string& path);
  ~CudaModel() override;

  int model_info(QvlModelInfo& info) const override;
  int model_kind() const override;
  int estimate_workspace(int atom_capacity, int structure_capacity,
                         QvlWorkspaceEstimate& estimate) const override;
  int find_force_batch(const QvlStructureBatch& batch, QvlFindForceResult& result) override;
  int find_charge_batch(const QvlStructureBatch& batch, QvlFindForceResult& result) override;
  int find_descriptors(const QvlStructureBatch& batch, QvlFindDescriptorResult& result) override;
  int compute_dftd3_batch(const QvlStructureBatch& batch, const QvlDftd3Parameters& parameters,
                          QvlDftd3Result& result, bool with_nep) override;
  // LAMMPS neighbour lists in host memory (lammps_evaluation.cpp).
  int find_force_lammps_neighbors(const QvlLammpsNeighborInput& input, QvlLammpsNeighborResult& result) override;
  // LAMMPS neighbour lists and outputs in device memory (lammps_evaluation.cpp).
  int find_force_lammps_device_neighbors(const QvlLammpsDeviceNeighborInput& input,
                                         QvlLammpsDeviceNeighborResult& result) override;

  const HostModelParameters& host_parameters() const { return host_parameters_; }
  const ModelProtocol& protocol() const { return protocol_; }
  const DeviceModel& device_model() const { return device_model_; }

  // The batch workspace and its capacities, shared by the structure-batch
  // and descriptor paths, which decide when it is reused or replaced.
  BatchWorkspaceCache& batch_cache() { return batch_cache_; }
  const BatchWorkspaceCache& batch_cache() const { return batch_cache_; }

  // The workspace of the LAMMPS device-list path, kept between its calls.
  LammpsWorkspaceCache& lammps_cache() { return lammps_cache_; }
  const LammpsWorkspaceCache& lammps_cache() const { return lammps_cache_; }

 private:
  HostModelParameters host_parameters_;
  ModelProtocol protocol_;
  DeviceModel device_model_;
  BatchWorkspaceCache batch_cache_;
  LammpsWorkspaceCache lammps_cache_;
};

// Makes the model's batch workspace serve `atom_capacity` atoms in
// `structure_capacity` structures (with the spin-transfer array when asked):
// the cached one is kept when it exists, (its structure capacity is 1) ==
// (structure_capacity is 1), both capacities suffice and it has spin
// transfer when needed. Otherwise a new one of exactly these capacities is
// allocated first and the old one destroyed afterwards, so a failed
// allocation leaves the cache as it was. Returns the workspace.
DeviceWorkspace& ensure_batch_workspace(CudaModel& model, std::uint64_t atom_capacity,
                                        std::uint64_t structure_capacity, bool spin_transfer);

}  // namespace quorvel::cuda_backend
