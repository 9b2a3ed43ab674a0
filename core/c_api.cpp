// The exported qvl_ entry points: argument checks, the periodicity and
// model-kind rules of the batch entries, and the translation of everything
// that goes wrong into a status and the thread's last-error text. No
// exception leaves an entry.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/engine.h"
#include "core/engine_registry.h"
#include "core/last_error.h"
#include "quorvel/quorvel.h"

// The opaque handle: one heap cell that owns the model. A model serves one
// evaluation at a time: its cached workspaces are not shared, so the
// evaluating entries of one handle take `calls` for the whole operation and
// concurrent callers wait for their turn. The cancellation entries and the
// queries, which read only what loading fixed, do not take it.
struct QvlModel {
  std::unique_ptr<quorvel::Model> model;
  std::mutex calls;
};

namespace {

using quorvel::Model;

constexpr int32_t kApiVersion = QVL_API_VERSION;
constexpr const char* kNotFullyPeriodic =
    "Quorvel supports fully periodic structures only (pbc=[1,1,1]); for a molecule or cluster, use a box whose "
    "vacuum exceeds the model's cutoff, with pbc on (ASE: atoms.center(vacuum=cutoff); atoms.pbc = True)";
// The same refusal for a batch whose pbc pointer is null.
constexpr const char* kNoPbcArray =
    "Quorvel supports fully periodic structures only (pbc=[1,1,1]); the batch has no pbc array "
    "(QvlStructureBatch.pbc is null): pass three flags of 1 per structure";
// Text for an escaping exception that carries no message of its own.
constexpr const char* kUnknownError = "unknown error";
// Text for an allocation failure that reaches an entry unnamed.
constexpr const char* kOutOfHostMemory = "out of host memory: an allocation inside the call failed (std::bad_alloc)";

// Stores `text` as the last error without ever throwing; if even that fails
// the last error is left empty.
void record_error(const char* text) noexcept {
  try {
    quorvel::set_last_error(text);
  } catch (...) {
    quorvel::clear_last_error();
  }
}

// Runs `body` and turns any exception it raises into QVL_STATUS_RUNTIME_ERROR
// with the error's text as last error (kOutOfHostMemory for std::bad_alloc).
// Exceptions of other types become the same status too: letting them leave a
// C entry would end the caller's process.
template <typename Body>
int32_t guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    record_error(kOutOfHostMemory);
  } catch (const std::exception& error) {
    record_error(error.what());
  } catch (...) {
    record_error(kUnknownError);
  }
  return QVL_STATUS_RUNTIME_ERROR;
}

int32_t refuse(const char* message) {
  quorvel::set_last_error(message);
  return QVL_STATUS_UNSUPPORTED;
}

// Refuses an argument of an entry with status 1 and `message` (which names
// the argument and its rule) as the last error.
int32_t invalid_argument(const char* message) noexcept {
  record_error(message);
  return QVL_STATUS_INVALID_ARGUMENT;
}

constexpr const char* kNullModel = "model handle is null; pass the handle that qvl_load_model returned";

// The first null pointer among the three record arguments of a computing
// entry, as a refusal; 0 when all are given.
int32_t refuse_null_records(const void* handle, const void* input, const char* null_input,
                            const void* result, const char* null_result) noexcept {
  if (handle == nullptr) return invalid_argument(kNullModel);
  if (input == nullptr) return invalid_argument(null_input);
  if (result == nullptr) return invalid_argument(null_result);
  return QVL_STATUS_OK;
}

// An operation cancelled by the model's request says so: the request stays
// until it is reset.
int32_t explain_cancelled(const Model& model, int32_t status) {
  if (status == QVL_STATUS_CANCELLED && model.cancel_is_requested() && quorvel::last_error_text()[0] == '\0') {
    quorvel::set_last_error(
        "model has a pending cancel request (qvl_cancel_model); call qvl_reset_cancel() before evaluating again");
  }
  return status;
}

// Every one of the 3 × structure_count flags must be 1; nothing else of the
// batch is looked at. A null pbc array is refused before (kNoPbcArray).
bool is_fully_periodic(const QvlStructureBatch& batch) noexcept {
  if (batch.structure_count <= 0 || batch.pbc == nullptr) {
    return false;
  }
  const std::int64_t flag_count = 3 * static_cast<std::int64_t>(batch.structure_count);
  for (std::int64_t i = 0; i < flag_count; ++i) {
    if (batch.pbc[i] != 1) {
      return false;
    }
  }
  return true;
}

// A batch entry's model-kind rule: the refusal message for `kind`, or null
// when the entry proceeds.
using KindRule = const char* (*)(int kind);

const char* force_kind_rule(int kind) {
  if (kind == QVL_MODEL_KIND_CHARGE) {
    return "charge models require qvl_find_charge_batch";
  }
  if (kind == QVL_MODEL_KIND_DIPOLE || kind == QVL_MODEL_KIND_POLARIZABILITY) {
    return "response models require their explicit dipole or polarizability API";
  }
  return nullptr;
}

const char* evaluate_kind_rule(int kind) {
  return kind == QVL_MODEL_KIND_ORDINARY
             ? nullptr
             : "evaluate_batch currently supports ordinary NEP models only";
}

const char* charge_kind_rule(int kind) {
  return kind == QVL_MODEL_KIND_CHARGE ? nullptr : "calculate_charge requires a charge NEP model";
}

// Every kind proceeds.
const char* any_kind_rule(int) { return nullptr; }

const char* dipole_kind_rule(int kind) {
  return kind == QVL_MODEL_KIND_DIPOLE ? nullptr
                                       : "dipoles require a dipole NEP model; the CUDA engine computes no dipoles "
                                         "(it refuses dipole models at load)";
}

const char* polarizability_kind_rule(int kind) {
  return kind == QVL_MODEL_KIND_POLARIZABILITY
             ? nullptr
             : "polarizabilities require a polarizability NEP model; the CUDA engine computes no "
               "polarizabilities (it refuses polarizability models at load)";
}

const char* dftd3_kind_rule(int kind) {
  return kind == QVL_MODEL_KIND_ORDINARY
             ? nullptr
             : "DFT-D3 is supported only for ordinary non-spin, non-charge NEP models";
}

// The common steps of the batch entries once the last error is cleared and
// the pointers are checked: the structure count, periodicity, then the kind
// rule, then the operation. An operation the model does not provide answers
// with the default's status 2 and "this engine does not provide ...".
template <typename Operation>
int32_t run_batch_operation(QvlModel& handle, const QvlStructureBatch& batch, KindRule kind_rule,
                            Operation&& operation) noexcept {
  return guarded([&]() -> int32_t {
    if (batch.structure_count <= 0) {
      quorvel::set_last_error("batch structure_count must be positive (got " +
                              std::to_string(batch.structure_count) + ")");
      return QVL_STATUS_INVALID_ARGUMENT;
    }
    if (batch.pbc == nullptr) {
      return refuse(kNoPbcArray);
    }
    if (!is_fully_periodic(batch)) {
      return refuse(kNotFullyPeriodic);
    }
    const std::lock_guard<std::mutex> one_call_at_a_time(handle.calls);
    Model& model = *handle.model;
    if (const char* refusal = kind_rule(model.model_kind())) {
      return refuse(refusal);
    }
    return explain_cancelled(model, operation(model));
  });
}

template <typename Result, typename Operation>
int32_t batch_entry(QvlModel* handle, const QvlStructureBatch* batch, Result* result,
                    KindRule kind_rule, Operation&& operation) noexcept {
  quorvel::clear_last_error();
  if (const int32_t refused = refuse_null_records(handle, batch, "structure batch is null", result,
                                                  "result record is null")) {
    return refused;
  }
  return run_batch_operation(*handle, *batch, kind_rule,
                             [&](Model& model) { return operation(model, *batch, *result); });
}

int32_t dftd3_entry(QvlModel* handle, const QvlStructureBatch* batch,
                    const QvlDftd3Parameters* parameters, QvlDftd3Result* result,
                    bool with_nep) noexcept {
  quorvel::clear_last_error();
  if (const int32_t refused = refuse_null_records(handle, batch, "structure batch is null", result,
                                                  "DFT-D3 result record is null")) {
    return refused;
  }
  if (parameters == nullptr) return invalid_argument("DFT-D3 parameters are null");
  if (parameters->functional == nullptr) {
    return invalid_argument("QvlDftd3Parameters.functional is null; name the functional, e.g. \"pbe\"");
  }
  return run_batch_operation(*handle, *batch, dftd3_kind_rule, [&](Model& model) {
    return model.compute_dftd3_batch(*batch, *parameters, *result, with_nep);
  });
}

template <typename Input, typename Result, typename Operation>
int32_t lammps_entry(QvlModel* handle, const Input* input, Result* result,
                     Operation&& operation) noexcept {
  quorvel::clear_last_error();
  if (const int32_t refused = refuse_null_records(handle, input, "LAMMPS neighbor input is null", result,
                                                  "LAMMPS result record is null")) {
    return refused;
  }
  return guarded([&]() -> int32_t {
    const std::lock_guard<std::mutex> one_call_at_a_time(handle->calls);
    return explain_cancelled(*handle->model, operation(*handle->model, *input, *result));
  });
}

// A name as a message shows it: at most 64 bytes, each byte outside
// printable ASCII as '?'.
std::string printable_name(const char* text) {
  std::string out;
  for (const char* c = text; *c != '\0'; ++c) {
    if (out.size() == 64) {
      out += "...";
      break;
    }
    out.push_back(*c >= 0x20 && *c < 0x7f ? *c : '?');
  }
  return out;
}

// Names the engine that was asked for and what is registered instead.
std::string unknown_engine_message(const char* backend) {
  std::string message = "no engine named '" + printable_name(backend) + "' is registered; ";
  const std::vector<quorvel::Engine*>& engines = quorvel::registered_engines();
  if (engines.empty()) return message + "call qvl_register_cuda_engine() first (it registers \"cuda\")";
  message += "registered:";
  for (const quorvel::Engine* engine : engines) message += " '" + printable_name(engine->info().name.c_str()) + "'";
  return message;
}

quorvel::Engine* find_engine(const char* backend) {
  const std::string wanted(backend);
  for (quorvel::Engine* engine : quorvel::registered_engines()) {
    if (engine->info().name == wanted) {
      return engine;
    }
  }
  return nullptr;
}

// The calling thread's copy of the last engine description handed out by
// qvl_backend_info.
quorvel::EngineInfo& backend_info_storage() noexcept {
  thread_local quorvel::EngineInfo stored;
  return stored;
}

void clear_backend_info(QvlBackendInfo& out) noexcept {
  out.name = nullptr;
  out.version = nullptr;
  out.capabilities = 0;
}

}  // namespace

extern "C" {

QVL_API int32_t qvl_api_version(void) noexcept { return kApiVersion; }

QVL_API int32_t qvl_backend_count(void) noexcept {
  return static_cast<int32_t>(quorvel::registered_engines().size());
}

QVL_API int32_t qvl_backend_info(int32_t index, QvlBackendInfo* out) noexcept {
  if (out == nullptr) {
    return QVL_STATUS_INVALID_ARGUMENT;
  }
  const std::vector<quorvel::Engine*>& engines = quorvel::registered_engines();
  if (index < 0 || static_cast<std::size_t>(index) >= engines.size()) {
    clear_backend_info(*out);
    return QVL_STATUS_BACKEND_UNAVAILABLE;
  }
  // This entry leaves the last error alone: an engine whose description
  // fails yields status 4 and a cleared record, nothing else.
  try {
    quorvel::EngineInfo& stored = backend_info_storage();
    stored = engines[static_cast<std::size_t>(index)]->info();
    out->name = stored.name.c_str();
    out->version = stored.version.c_str();
    out->capabilities = stored.capabilities;
    return QVL_STATUS_OK;
  } catch (...) {
    clear_backend_info(*out);
    return QVL_STATUS_RUNTIME_ERROR;
  }
}

QVL_API int32_t qvl_load_model(const char* backend, const char* path, QvlModel** out) noexcept {
  quorvel::clear_last_error();
  if (path == nullptr) return invalid_argument("model path is null");
  if (out == nullptr) return invalid_argument("model output pointer is null");
  if (backend == nullptr) return invalid_argument("engine name is null; the CUDA engine is \"cuda\"");
  *out = nullptr;
  return guarded([&]() -> int32_t {
    quorvel::Engine* engine = find_engine(backend);
    if (engine == nullptr) {
      quorvel::set_last_error(unknown_engine_message(backend));
      return QVL_STATUS_BACKEND_UNAVAILABLE;
    }
    // A model left here on any failure, exceptions included, is destroyed
    // on the way out.
    std::unique_ptr<Model> loaded;
    const int status = engine->load_model(std::string(path), loaded);
    if (status != QVL_STATUS_OK) {
      return status;
    }
    if (!loaded) {
      quorvel::set_last_error("engine '" + engine->info().name + "' reported success but returned no model");
      return QVL_STATUS_RUNTIME_ERROR;
    }
    auto handle = std::make_unique<QvlModel>();
    handle->model = std::move(loaded);
    *out = handle.release();
    return QVL_STATUS_OK;
  });
}

QVL_API void qvl_free_model(QvlModel* model) noexcept { delete model; }

QVL_API int32_t qvl_model_info(const QvlModel* model, QvlModelInfo* info) noexcept {
  quorvel::clear_last_error();
  if (model == nullptr) return invalid_argument(kNullModel);
  if (info == nullptr) return invalid_argument("model info record is null");
  return guarded([&]() -> int32_t { return model->model->model_info(*info); });
}

QVL_API int32_t qvl_model_kind(const QvlModel* model, int32_t* kind) noexcept {
  quorvel::clear_last_error();
  if (model == nullptr) return invalid_argument(kNullModel);
  if (kind == nullptr) return invalid_argument("model kind output is null");
  return guarded([&]() -> int32_t {
    const int value = model->model->model_kind();
    *kind = value;
    return QVL_STATUS_OK;
  });
}

QVL_API int32_t qvl_estimate_workspace(const QvlModel* model, int32_t atom_capacity,
                                       int32_t structure_capacity,
                                       QvlWorkspaceEstimate* estimate) noexcept {
  quorvel::clear_last_error();
  if (model == nullptr) return invalid_argument(kNullModel);
  if (estimate == nullptr) return invalid_argument("workspace estimate record is null");
  return guarded([&]() -> int32_t {
    if (atom_capacity < 1 || structure_capacity < 1) {
      quorvel::set_last_error(std::string(atom_capacity < 1 ? "atom" : "structure") + " capacity " +
                              std::to_string(atom_capacity < 1 ? atom_capacity : structure_capacity) +
                              " is below 1; estimate for at least one atom and one structure");
      return QVL_STATUS_INVALID_ARGUMENT;
    }
    return model->model->estimate_workspace(atom_capacity, structure_capacity, *estimate);
  });
}

QVL_API int32_t qvl_find_force_batch(QvlModel* model, const QvlStructureBatch* batch,
                                     QvlFindForceResult* result) noexcept {
  return batch_entry(model, batch, result, force_kind_rule,
                     [](Model& m, const QvlStructureBatch& b, QvlFindForceResult& r) {
                       return m.find_force_batch(b, r);
                     });
}

QVL_API int32_t qvl_evaluate_batch(QvlModel* model, const QvlStructureBatch* batch,
                                   QvlEvaluateResult* result) noexcept {
  return batch_entry(model, batch, result, evaluate_kind_rule,
                     [](Model& m, const QvlStructureBatch& b, QvlEvaluateResult& r) {
                       return m.evaluate_batch(b, r);
                     });
}

QVL_API int32_t qvl_find_charge_batch(QvlModel* model, const QvlStructureBatch* batch,
                                      QvlFindForceResult* result) noexcept {
  return batch_entry(model, batch, result, charge_kind_rule,
                     [](Model& m, const QvlStructureBatch& b, QvlFindForceResult& r) {
                       return m.find_charge_batch(b, r);
                     });
}

QVL_API int32_t qvl_find_descriptors(QvlModel* model, const QvlStructureBatch* batch,
                                     QvlFindDescriptorResult* result) noexcept {
  return batch_entry(model, batch, result, any_kind_rule,
                     [](Model& m, const QvlStructureBatch& b, QvlFindDescriptorResult& r) {
                       return m.find_descriptors(b, r);
                     });
}

QVL_API int32_t qvl_find_dipoles(QvlModel* model, const QvlStructureBatch* batch,
                                 QvlDipoleResult* result) noexcept {
  return batch_entry(model, batch, result, dipole_kind_rule,
                     [](Model& m, const QvlStructureBatch& b, QvlDipoleResult& r) {
                       return m.find_dipoles(b, r);
                     });
}

QVL_API int32_t qvl_find_polarizabilities(QvlModel* model, const QvlStructureBatch* batch,
                                          QvlPolarizabilityResult* result) noexcept {
  return batch_entry(model, batch, result, polarizability_kind_rule,
                     [](Model& m, const QvlStructureBatch& b, QvlPolarizabilityResult& r) {
                       return m.find_polarizabilities(b, r);
                     });
}

QVL_API int32_t qvl_compute_dftd3_batch(QvlModel* model, const QvlStructureBatch* batch,
                                        const QvlDftd3Parameters* parameters,
                                        QvlDftd3Result* result) noexcept {
  return dftd3_entry(model, batch, parameters, result, false);
}

QVL_API int32_t qvl_compute_with_dftd3_batch(QvlModel* model, const QvlStructureBatch* batch,
                                             const QvlDftd3Parameters* parameters,
                                             QvlDftd3Result* result) noexcept {
  return dftd3_entry(model, batch, parameters, result, true);
}

QVL_API int32_t qvl_find_force_lammps_neighbors(QvlModel* model,
                                                const QvlLammpsNeighborInput* input,
                                                QvlLammpsNeighborResult* result) noexcept {
  return lammps_entry(
      model, input, result,
      [](Model& m, const QvlLammpsNeighborInput& i, QvlLammpsNeighborResult& r) {
        return m.find_force_lammps_neighbors(i, r);
      });
}

QVL_API int32_t qvl_find_force_lammps_device_neighbors(QvlModel* model,
                                                       const QvlLammpsDeviceNeighborInput* input,
                                                       QvlLammpsDeviceNeighborResult* result)
    noexcept {
  return lammps_entry(
      model, input, result,
      [](Model& m, const QvlLammpsDeviceNeighborInput& i, QvlLammpsDeviceNeighborResult& r) {
        return m.find_force_lammps_device_neighbors(i, r);
      });
}

QVL_API int32_t qvl_cancel_model(QvlModel* model) noexcept {
  quorvel::clear_last_error();
  if (model == nullptr) return invalid_argument(kNullModel);
  model->model->set_cancel_requested(true);
  return QVL_STATUS_OK;
}

QVL_API int32_t qvl_reset_cancel(QvlModel* model) noexcept {
  quorvel::clear_last_error();
  if (model == nullptr) return invalid_argument(kNullModel);
  model->model->set_cancel_requested(false);
  return QVL_STATUS_OK;
}

}  // extern "C"
