# Thrust and CUB (the CUDA core libraries, 2.x) for the device-wide prefix
# sum and reduction.
#
#   quorvel_use_cccl(<target>)
#       puts the core libraries' headers on the target's include path. In the
#       cpu variant Thrust is built for its sequential host backend, so its
#       algorithms run on the memory of the CPU device layer.
#
# The headers come from the project environment (.venv, package
# nvidia-cuda-cccl-cu12, installed by tools/bootstrap.sh) unless
# QUORVEL_CCCL_INCLUDE_DIR names another copy. They are put ahead of the
# newer copy that a CUDA 13 toolkit bundles.

file(GLOB quorvel_cccl_candidates LIST_DIRECTORIES true
  "${PROJECT_SOURCE_DIR}/.venv/lib/python3*/site-packages/nvidia/cuda_cccl/include")
set(quorvel_cccl_default "")
foreach(dir ${quorvel_cccl_candidates})
  if(EXISTS "${dir}/thrust/version.h")
    set(quorvel_cccl_default "${dir}")
    break()
  endif()
endforeach()
set(QUORVEL_CCCL_INCLUDE_DIR "${quorvel_cccl_default}" CACHE PATH
  "Include directory of the CUDA core libraries 2.x (holding thrust/, cub/ and cuda/)")

if(NOT EXISTS "${QUORVEL_CCCL_INCLUDE_DIR}/thrust/version.h"
   OR NOT EXISTS "${QUORVEL_CCCL_INCLUDE_DIR}/cub/version.cuh"
   OR NOT EXISTS "${QUORVEL_CCCL_INCLUDE_DIR}/cuda/__cccl_config")
  message(FATAL_ERROR
    "Thrust/CUB 2.x headers not found (QUORVEL_CCCL_INCLUDE_DIR='${QUORVEL_CCCL_INCLUDE_DIR}'). "
    "Run tools/bootstrap.sh to install them into ${PROJECT_SOURCE_DIR}/.venv, "
    "or set QUORVEL_CCCL_INCLUDE_DIR to a complete copy of the core libraries 2.x.")
endif()

file(STRINGS "${QUORVEL_CCCL_INCLUDE_DIR}/thrust/version.h" quorvel_thrust_version_line
  REGEX "^#define THRUST_VERSION [0-9]+")
string(REGEX MATCH "THRUST_VERSION ([0-9]+)" quorvel_thrust_version_line "${quorvel_thrust_version_line}")
set(quorvel_thrust_version "${CMAKE_MATCH_1}")
if(NOT quorvel_thrust_version)
  message(FATAL_ERROR "No THRUST_VERSION in ${QUORVEL_CCCL_INCLUDE_DIR}/thrust/version.h")
endif()
math(EXPR quorvel_thrust_major "${quorvel_thrust_version} / 100000")
math(EXPR quorvel_thrust_minor "${quorvel_thrust_version} / 100 % 1000")
math(EXPR quorvel_thrust_patch "${quorvel_thrust_version} % 100")
if(NOT quorvel_thrust_major EQUAL 2)
  message(FATAL_ERROR "QUORVEL_CCCL_INCLUDE_DIR holds Thrust ${quorvel_thrust_major}.${quorvel_thrust_minor}; 2.x is needed")
endif()
message(STATUS "Thrust/CUB ${quorvel_thrust_major}.${quorvel_thrust_minor}.${quorvel_thrust_patch}: ${QUORVEL_CCCL_INCLUDE_DIR}")

function(quorvel_use_cccl target)
  target_include_directories(${target} SYSTEM BEFORE PUBLIC "${QUORVEL_CCCL_INCLUDE_DIR}")
  if(QUORVEL_DEVICE_RUNTIME STREQUAL "cpu")
    target_compile_definitions(${target} PUBLIC
      THRUST_DEVICE_SYSTEM=THRUST_DEVICE_SYSTEM_CPP
      THRUST_HOST_SYSTEM=THRUST_HOST_SYSTEM_CPP)
  endif()
endfunction()
