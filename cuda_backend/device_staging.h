#pragma once

// Batch staging and the checks it shares with LAMMPS staging, for the
// sources that still include them under this name; new code includes
// batch_staging.h, lammps_staging.h and staging_common.h directly.

#include "cuda_backend/batch_staging.h"
#include "cuda_backend/staging_common.h"
