/* A plain C caller of the shared library: the public header compiles as C
 * and the exported functions link under their unmangled names. Nothing is
 * registered in this process, so every lookup finds no engine. */

#include <stdio.h>
#include <string.h>

#include "quorvel/quorvel.h"

/* Runs five groups of checks against the public C API in a fixed order from main. Every CHECK that
   fails prints its location and bumps the shared failures counter instead of stopping the run.
   main turns a nonzero count into exit status 1. */
static int failures = 0;

/* The do/while(0) wrapper makes CHECK act as a single statement, even after an unbraced if.
   #condition prints the failing expression exactly as written. */
#define CHECK(condition)                                               \
  do {                                                                 \
    if (!(condition)) {                                                \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
              #condition);                                             \
      ++failures;                                                      \
    }                                                                  \
  } while (0)

static void check_versions_and_texts(void) {
  CHECK(qvl_api_version() == 10001);
  CHECK(QVL_API_VERSION == 10001);
  CHECK(strcmp(qvl_status_message(QVL_STATUS_OK), "ok") == 0);
  CHECK(strcmp(qvl_status_message(QVL_STATUS_CANCELLED), "cancelled") == 0);
  /* -1 matches no status code, so the lookup falls back to its generic text rather than returning
     NULL. */
  CHECK(strcmp(qvl_status_message(-1), "unknown status") == 0);
  /* No call has failed yet, so the last error is expected to be a non-NULL empty string. */
  CHECK(qvl_last_error_message() != NULL);
  CHECK(strcmp(qvl_last_error_message(), "") == 0);
}

static void check_constants(void) {
  const uint64_t all_bits =
      QVL_CAPABILITY_BATCH_FORCES | QVL_CAPABILITY_LAMMPS_FORCES | QVL_CAPABILITY_CUDA |
      QVL_CAPABILITY_SPIN | QVL_CAPABILITY_CHARGE | QVL_CAPABILITY_DESCRIPTORS |
      QVL_CAPABILITY_SPIN_FORCES | QVL_CAPABILITY_DIPOLE | QVL_CAPABILITY_POLARIZABILITY |
      QVL_CAPABILITY_DFTD3 | QVL_CAPABILITY_DESCRIPTOR_PREDICTION;
  /* 0xFFF sets bits 0x001 through 0x800; removing 0x20 gives 0xFFF - 0x20 = 0xFDF. */
  CHECK(all_bits == UINT64_C(0xFDF)); /* every bit up to 0x800 except 0x20 */
  CHECK(QVL_MODEL_KIND_ORDINARY == 0 && QVL_MODEL_KIND_POLARIZABILITY == 4);
  CHECK(QVL_STATUS_BACKEND_UNAVAILABLE == 3);
}

static void check_empty_registry(void) {
  QvlBackendInfo info = {"garbage", "garbage", 5};
  QvlModel* model = (QvlModel*)&info;

  CHECK(qvl_backend_count() == 0);
  CHECK(qvl_backend_info(0, &info) == QVL_STATUS_BACKEND_UNAVAILABLE);
  CHECK(info.name == NULL && info.version == NULL && info.capabilities == 0);
  /* Index 0 is also out of range here, yet the result is INVALID_ARGUMENT. So the NULL output
     check wins over the empty-registry check. */
  CHECK(qvl_backend_info(0, NULL) == QVL_STATUS_INVALID_ARGUMENT);

  CHECK(qvl_load_model("cuda", "nep.txt", &model) == QVL_STATUS_BACKEND_UNAVAILABLE);
  CHECK(model == NULL);
  /* The message names the requested engine and the call that would register it. */
  CHECK(strcmp(qvl_last_error_message(),
               "no engine named 'cuda' is registered; call qvl_register_cuda_engine() first (it registers \"cuda\")") == 0);
}

static void check_entries_refuse_a_null_handle(void) {
  int32_t pbc[3] = {1, 1, 1};
  double boxes[9] = {5, 0, 0, 0, 5, 0, 0, 0, 5};
  QvlStructureBatch batch = {0};
  QvlFindForceResult forces = {0};
  QvlDftd3Parameters parameters = {"pbe", 12.0, 8.0};
  QvlDftd3Result dftd3 = {0};
  QvlLammpsNeighborInput host_input = {0};
  QvlLammpsNeighborResult host_result = {0};
  QvlLammpsDeviceNeighborInput device_input = {0};
  QvlLammpsDeviceNeighborResult device_result = {0};
  QvlModelInfo info = {0};
  QvlWorkspaceEstimate estimate = {0};
  int32_t kind = -1;

  /* The batch describes one structure with a box and periodic flags, so the NULL handle is the
     only missing piece. */
  batch.structure_count = 1;
  batch.atom_count = 1;
  batch.boxes = boxes;
  batch.pbc = pbc;

  CHECK(qvl_find_force_batch(NULL, &batch, &forces) == QVL_STATUS_INVALID_ARGUMENT);
  CHECK(qvl_find_charge_batch(NULL, &batch, &forces) == QVL_STATUS_INVALID_ARGUMENT);
  CHECK(qvl_compute_dftd3_batch(NULL, &batch, &parameters, &dftd3) ==
        QVL_STATUS_INVALID_ARGUMENT);
  CHECK(qvl_find_force_lammps_neighbors(NULL, &host_input, &host_result) ==
        QVL_STATUS_INVALID_ARGUMENT);
  CHECK(qvl_find_force_lammps_device_neighbors(NULL, &device_input, &device_result) ==
        QVL_STATUS_INVALID_ARGUMENT);
  CHECK(qvl_model_info(NULL, &info) == QVL_STATUS_INVALID_ARGUMENT);
  /* kind staying at -1 shows this rejected call leaves its output untouched. */
  CHECK(qvl_model_kind(NULL, &kind) == QVL_STATUS_INVALID_ARGUMENT && kind == -1);
  CHECK(qvl_estimate_workspace(NULL, 1, 1, &estimate) == QVL_STATUS_INVALID_ARGUMENT);
  CHECK(qvl_cancel_model(NULL) == QVL_STATUS_INVALID_ARGUMENT);
  CHECK(qvl_reset_cancel(NULL) == QVL_STATUS_INVALID_ARGUMENT);
  /* Freeing NULL must simply return; there is no status to check. */
  qvl_free_model(NULL);
}

/* A LAMMPS pair style hands over its own arrays as LAMMPS types them, with
 * no cast (this file is compiled with -Werror). */
static void check_lammps_arrays_assign_without_casts(void) {
  int row[2] = {1, 0};
  int* rows[2] = {row, row};
  double atom[4] = {0.0, 0.0, 1.0, 2.0};
  double* atoms[2] = {atom, atom};
  int** firstneigh = rows;
  double** x = atoms;
  double** sp = atoms;
  double** f = atoms;
  QvlLammpsNeighborInput input = {0};
  QvlLammpsNeighborResult result = {0};

  input.firstneigh = firstneigh;
  input.positions = x;
  input.spins = sp;
  result.forces = f;
  result.mforces = f;
  /* Both rows alias row, so firstneigh[1][0] reads row[0] == 1. The spin check reads atom[3] ==
     2.0 through the second pointer. */
  CHECK(input.firstneigh[1][0] == 1 && input.positions[0][2] == 1.0 && input.spins[1][3] == 2.0);
  CHECK(result.forces == atoms);
}

int main(void) {
  check_versions_and_texts();
  check_constants();
  check_empty_registry();
  check_entries_refuse_a_null_handle();
  check_lammps_arrays_assign_without_casts();
  /* Any failed check makes the process exit with 1, which the test runner sees as a failure. */
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  return 0;
}
