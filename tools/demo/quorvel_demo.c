/* Evaluates a NEP model on structures through the exported C interface.
 *
 *   quorvel_demo <backend> <nep.txt>
 *
 * Registers the CUDA engine, loads the model with the named backend, builds
 * a few B2 (CsCl) crystals of the model's first two element types with small
 * random displacements (one of them sheared, one a single thin cell) and
 * evaluates them as one batch: energy per structure, its virial, and the
 * largest force. Exits 0 on success, 1 on a usage error, 2 when the backend
 * refuses or is missing and 3 when the evaluation fails. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "quorvel/quorvel.h"

#define STRUCTURES 3

static void print_backends(void) {
  int32_t count = qvl_backend_count();
  printf("Quorvel C interface %d, %d backend(s) registered\n", (int)qvl_api_version(), (int)count);
  for (int32_t i = 0; i < count; ++i) {
    QvlBackendInfo info;
    if (qvl_backend_info(i, &info) == QVL_STATUS_OK) {
      printf("  %s %s (capabilities 0x%llx)\n", info.name, info.version,
             (unsigned long long)info.capabilities);
    }
  }
}

static void report_failure(const char* what, int32_t status) {
  const char* detail = qvl_last_error_message();
  printf("%s: %s%s%s\n", what, qvl_status_message(status), detail[0] ? ": " : "", detail);
}

/* A reproducible uniform number in [-1, 1). */
static double next_uniform(unsigned long long* state) {
  *state = *state * 6364136223846793005ULL + 1442695040888963407ULL;
  return (double)(*state >> 11) / 4503599627370496.0 - 1.0;
}

/* Appends an n x n x n B2 supercell of lattice constant a (types 0 on the
 * corners, 1 on the body centres; 0 everywhere for a one-type model) with
 * displacements up to `jitter`, deformed by the row-major matrix f. */
static void add_b2(int n, double a, double jitter, const double f[9], int num_types, unsigned long long* rng,
                   int32_t* types, double* positions, double* box, int32_t* count) {
  int32_t atoms = 0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      for (int k = 0; k < n; ++k) {
        for (int site = 0; site < 2; ++site) {
          const double u[3] = {(i + 0.5 * site) * a + jitter * next_uniform(rng),
                               (j + 0.5 * site) * a + jitter * next_uniform(rng),
                               (k + 0.5 * site) * a + jitter * next_uniform(rng)};
          for (int r = 0; r < 3; ++r) {
            positions[3 * atoms + r] = f[3 * r] * u[0] + f[3 * r + 1] * u[1] + f[3 * r + 2] * u[2];
          }
          types[atoms] = num_types > 1 ? site : 0;
          ++atoms;
        }
      }
    }
  }
  /* Columns of the box are the lattice vectors n a f e_k. */
  for (int r = 0; r < 9; ++r) box[r] = f[r] * n * a;
  *count = atoms;
}

static int evaluate(QvlModel* model, const QvlModelInfo* info) {
  const int repeats[STRUCTURES] = {3, 1, 2};
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const double sheared[9] = {1.01, 0.04, 0, 0, 0.99, 0.02, 0, 0, 1.0};
  const double* deformation[STRUCTURES] = {identity, identity, sheared};
  int32_t counts[STRUCTURES], offsets[STRUCTURES], pbc[3 * STRUCTURES];
  int32_t total = 0;
  for (int s = 0; s < STRUCTURES; ++s) total += 2 * repeats[s] * repeats[s] * repeats[s];

  int32_t* types = malloc(sizeof(int32_t) * (size_t)total);
  double* positions = malloc(sizeof(double) * 3 * (size_t)total);
  double* forces = malloc(sizeof(double) * 3 * (size_t)total);
  double boxes[9 * STRUCTURES], energies[STRUCTURES], virials[9 * STRUCTURES];
  if (types == NULL || positions == NULL || forces == NULL) {
    free(types);
    free(positions);
    free(forces);
    printf("out of memory\n");
    return 3;
  }
  unsigned long long rng = 12345;
  int32_t next = 0;
  for (int s = 0; s < STRUCTURES; ++s) {
    offsets[s] = next;
    add_b2(repeats[s], 3.1, 0.05, deformation[s], info->num_types, &rng, types + next, positions + 3 * next,
           boxes + 9 * s, &counts[s]);
    next += counts[s];
    pbc[3 * s] = pbc[3 * s + 1] = pbc[3 * s + 2] = 1;
  }

  QvlStructureBatch batch = {STRUCTURES, total, counts, offsets, types, positions, NULL, boxes, pbc};
  QvlFindForceResult result = {energies, NULL, forces, virials, NULL, NULL, NULL, NULL, NULL};
  const int32_t status = qvl_find_force_batch(model, &batch, &result);
  if (status != QVL_STATUS_OK) {
    report_failure("evaluating the structures", status);
  } else {
    for (int s = 0; s < STRUCTURES; ++s) {
      double largest = 0.0;
      for (int32_t i = offsets[s]; i < offsets[s] + counts[s]; ++i) {
        const double* f = forces + 3 * i;
        const double norm = sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
        if (norm > largest) largest = norm;
      }
      const double* w = virials + 9 * s;
      printf("structure %d: %3d atoms, energy %.6f eV (%.6f eV/atom), largest force %.6f eV/A, "
             "virial diagonal %.4f %.4f %.4f eV\n",
             s, (int)counts[s], energies[s], energies[s] / counts[s], largest, w[0], w[4], w[8]);
    }
  }
  free(types);
  free(positions);
  free(forces);
  return status == QVL_STATUS_OK ? 0 : 3;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <backend> <nep.txt>\n", argv[0]);
    return 1;
  }
  if (qvl_register_cuda_engine() != 1) printf("the CUDA engine could not be registered\n");
  print_backends();
  QvlModel* model = NULL;
  int32_t status = qvl_load_model(argv[1], argv[2], &model);
  if (status != QVL_STATUS_OK) {
    const char* detail = qvl_last_error_message();
    printf("loading %s with backend '%s': %s%s%s\n", argv[2], argv[1], qvl_status_message(status),
           detail[0] ? ": " : "", detail);
    return 2;
  }
  QvlModelInfo info;
  status = qvl_model_info(model, &info);
  if (status != QVL_STATUS_OK) {
    report_failure("model information", status);
    qvl_free_model(model);
    return 3;
  }
  printf("model: %d types, descriptor dimension %d, cutoffs %.3f/%.3f A, capabilities 0x%llx\n",
         (int)info.num_types, (int)info.descriptor_dim, info.cutoff_radial, info.cutoff_angular,
         (unsigned long long)info.capabilities);
  int result = 0;
  if ((info.capabilities & QVL_CAPABILITY_BATCH_FORCES) == 0 || (info.capabilities & QVL_CAPABILITY_SPIN) != 0 ||
      (info.capabilities & QVL_CAPABILITY_CHARGE) != 0) {
    printf("this demo evaluates ordinary NEP models only\n");
  } else {
    result = evaluate(model, &info);
  }
  qvl_free_model(model);
  return result;
}
