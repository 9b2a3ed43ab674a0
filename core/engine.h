#pragma once

// The backend-neutral interfaces behind the exported C functions: an Engine
// loads model files, a Model serves the computations. Engines may live in
// other shared libraries, so the virtual operations keep a fixed order and
// every class here is exported.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/export.h"
#include "quorvel/quorvel.h"

namespace quorvel {

// Description of an engine; `name` is what qvl_load_model matches exactly.
struct EngineInfo {
  std::string name;
  std::string version;
  std::uint64_t capabilities = 0;
};

// One loaded model. Every operation returns a status; the optional ones
// answer QVL_STATUS_UNSUPPORTED without touching their outputs or the last
// error (model_info and estimate_workspace zero their record first).
class QUORVEL_EXPORT Model {
 public:
  Model() = default;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  virtual ~Model();

  virtual int model_info(QvlModelInfo& info) const;
  // QVL_MODEL_KIND_*; ordinary unless overridden.
  virtual int model_kind() const;
  virtual int estimate_workspace(int atom_capacity, int structure_capacity,
                                 QvlWorkspaceEstimate& estimate) const;
  virtual int find_force_batch(const QvlStructureBatch& batch, QvlFindForceResult& result) = 0;
  virtual int evaluate_batch(const QvlStructureBatch& batch, QvlEvaluateResult& result);
  virtual int find_charge_batch(const QvlStructureBatch& batch, QvlFindForceResult& result);
  virtual int find_descriptors(const QvlStructureBatch& batch, QvlFindDescriptorResult& result);
  virtual int find_dipoles(const QvlStructureBatch& batch, QvlDipoleResult& result);
  virtual int find_polarizabilities(const QvlStructureBatch& batch,
                                    QvlPolarizabilityResult& result);
  // `with_nep` adds the potential's own terms to the dispersion correction.
  virtual int compute_dftd3_batch(const QvlStructureBatch& batch,
                                  const QvlDftd3Parameters& parameters, QvlDftd3Result& result,
                                  bool with_nep);
  virtual int find_force_lammps_neighbors(const QvlLammpsNeighborInput& input,
                                          QvlLammpsNeighborResult& result);
  virtual int find_force_lammps_device_neighbors(const QvlLammpsDeviceNeighborInput& input,
                                                 QvlLammpsDeviceNeighborResult& result);

  // The cancellation flag: set and cleared by qvl_cancel_model and
  // qvl_reset_cancel from any thread, tested by the model's operations at
  // their check points (which then return QVL_STATUS_CANCELLED). It guards
  // no other data, so relaxed ordering suffices.
  bool cancel_is_requested() const noexcept {
    return cancel_requested.load(std::memory_order_relaxed);
  }
  void set_cancel_requested(bool requested) noexcept {
    cancel_requested.store(requested, std::memory_order_relaxed);
  }

 private:
  std::atomic<bool> cancel_requested{false};
};

// A backend that turns model files into models.
class QUORVEL_EXPORT Engine {
 public:
  virtual ~Engine();

  virtual EngineInfo info() const = 0;
  // Reads the model file at `path`; on QVL_STATUS_OK leaves the new model in
  // `out`. On failure returns 1, 2 or 4 and sets the last error where it has
  // a message; a model left in `out` is destroyed by the caller.
  virtual int load_model(const std::string& path, std::unique_ptr<Model>& out) = 0;
};

}  // namespace quorvel
