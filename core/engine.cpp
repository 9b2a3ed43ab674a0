/*
 * Default bodies for the optional Model operations, plus the out-of-line destructors of Model and
 * Engine. Each default reports through not_provided, which replaces the calling thread's last
 * error with a message naming the entry and returns QVL_STATUS_UNSUPPORTED. An engine overrides
 * only what it supports; find_force_batch has no default.
 */
#include "core/engine.h"

#include <string>

#include "core/last_error.h"

namespace quorvel {
namespace {

// The answer of an operation that a model leaves to these defaults: status
// 2, naming the entry that reached it.
int not_provided(const char* entry) {
  // Building the message can throw std::bad_alloc, which leaves the previous last error in place
  // and returns no status.
  set_last_error(std::string("this engine does not provide ") + entry);
  return QVL_STATUS_UNSUPPORTED;
}

}  // namespace

Model::~Model() = default;

int Model::model_info(QvlModelInfo& info) const {
  // The record is reset to its value-initialised state before the refusal, so a caller never reads
  // stale fields; estimate_workspace does the same.
  info = QvlModelInfo{};
  return not_provided("qvl_model_info");
}

int Model::model_kind() const { return QVL_MODEL_KIND_ORDINARY; }

int Model::estimate_workspace(int, int, QvlWorkspaceEstimate& estimate) const {
  estimate = QvlWorkspaceEstimate{};
  return not_provided("qvl_estimate_workspace");
}

int Model::evaluate_batch(const QvlStructureBatch&, QvlEvaluateResult&) {
  return not_provided("qvl_evaluate_batch (energies, forces and virials come from qvl_find_force_batch)");
}

int Model::find_charge_batch(const QvlStructureBatch&, QvlFindForceResult&) {
  return not_provided("qvl_find_charge_batch");
}

int Model::find_descriptors(const QvlStructureBatch&, QvlFindDescriptorResult&) {
  return not_provided("qvl_find_descriptors");
}

int Model::find_dipoles(const QvlStructureBatch&, QvlDipoleResult&) {
  return not_provided("qvl_find_dipoles");
}

int Model::find_polarizabilities(const QvlStructureBatch&, QvlPolarizabilityResult&) {
  return not_provided("qvl_find_polarizabilities");
}

int Model::compute_dftd3_batch(const QvlStructureBatch&, const QvlDftd3Parameters&,
                               QvlDftd3Result&, bool) {
  // Both values of with_nep give the same message.
  return not_provided("DFT-D3");
}

int Model::find_force_lammps_neighbors(const QvlLammpsNeighborInput&,
                                       QvlLammpsNeighborResult&) {
  return not_provided("qvl_find_force_lammps_neighbors");
}

int Model::find_force_lammps_device_neighbors(const QvlLammpsDeviceNeighborInput&,
                                              QvlLammpsDeviceNeighborResult&) {
  return not_provided("qvl_find_force_lammps_device_neighbors");
}

Engine::~Engine() = default;

}  // namespace quorvel
