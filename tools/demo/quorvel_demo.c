/* Evaluates a NEP model on structures through the exported C interface.
 *
 *   quorvel_demo <backend> <nep.txt>
 *
 * Loads the model with the named backend and reports what the model offers.
 * Exits 0 when the model loads, 1 on a usage error and 2 when the backend
 * refuses or is missing. */
#include <stdio.h>

#include "quorvel/quorvel.h"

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

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <backend> <nep.txt>\n", argv[0]);
    return 1;
  }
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
  if (qvl_model_info(model, &info) == QVL_STATUS_OK) {
    printf("model: %d types, descriptor dimension %d, cutoffs %.3f/%.3f A\n", (int)info.num_types,
           (int)info.descriptor_dim, info.cutoff_radial, info.cutoff_angular);
  }
  qvl_free_model(model);
  return 0;
}
