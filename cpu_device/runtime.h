#pragma once

// The CPU device layer: a runtime of the project's own that stands in for the
// CUDA runtime and executes the project's kernel sources on the CPU. Device
// sources reach it through cuda_backend/device_runtime.cuh.
//
// What it guarantees, in short (cpu_device/README.md has the details):
// - CUDA's error codes, texts and per-thread last-error semantics;
// - virtual devices with the properties of a compute capability 8.9 GPU;
// - device memory tracked in a registry, poisoned when new, with copies, sets
//   and frees outside live allocations refused;
// - launches checked as on a GPU and run to completion before they return
//   (so every operation on the default stream is ordered trivially, and the
//   *Async copies and sets also complete before they return);
// - real block barriers and warp collectives, with a block that can no longer
//   make progress reported as cudaErrorLaunchFailure rather than a hang.

#include "cpu_device/vector_types.h"
#include "cpu_device/runtime_api.h"
#include "cpu_device/device_functions.h"
#include "cpu_device/launch.h"
