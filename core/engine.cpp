#include "core/engine.h"

namespace quorvel {

Model::~Model() = default;

int Model::model_info(QvlModelInfo& info) const {
  info = QvlModelInfo{};
  return QVL_STATUS_UNSUPPORTED;
}

int Model::model_kind() const { return QVL_MODEL_KIND_ORDINARY; }

int Model::estimate_workspace(int, int, QvlWorkspaceEstimate& estimate) const {
  estimate = QvlWorkspaceEstimate{};
  return QVL_STATUS_UNSUPPORTED;
}

int Model::evaluate_batch(const QvlStructureBatch&, QvlEvaluateResult&) {
  return QVL_STATUS_UNSUPPORTED;
}

int Model::find_charge_batch(const QvlStructureBatch&, QvlFindForceResult&) {
  return QVL_STATUS_UNSUPPORTED;
}

int Model::find_descriptors(const QvlStructureBatch&, QvlFindDescriptorResult&) {
  return QVL_STATUS_UNSUPPORTED;
}

int Model::find_dipoles(const QvlStructureBatch&, QvlDipoleResult&) {
  return QVL_STATUS_UNSUPPORTED;
}

int Model::find_polarizabilities(const QvlStructureBatch&, QvlPolarizabilityResult&) {
  return QVL_STATUS_UNSUPPORTED;
}

int Model::compute_dftd3_batch(const QvlStructureBatch&, const QvlDftd3Parameters&,
                               QvlDftd3Result&, bool) {
  return QVL_STATUS_UNSUPPORTED;
}

int Model::find_force_lammps_neighbors(const QvlLammpsNeighborInput&,
                                       QvlLammpsNeighborResult&) {
  return QVL_STATUS_UNSUPPORTED;
}

int Model::find_force_lammps_device_neighbors(const QvlLammpsDeviceNeighborInput&,
                                              QvlLammpsDeviceNeighborResult&) {
  return QVL_STATUS_UNSUPPORTED;
}

Engine::~Engine() = default;

}  // namespace quorvel
