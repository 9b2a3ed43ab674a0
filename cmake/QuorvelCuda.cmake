# GPU variant: device sources are compiled by nvcc and linked against the
# static CUDA runtime.
#
# Cache variables:
#   QUORVEL_CUDA_TOOLKIT  which toolkit compiles: empty (default) for the nvcc
#       named by CMAKE_CUDA_COMPILER or CUDACXX, else the one on PATH or in
#       /usr/local/cuda; "debian" for Debian's packaged toolkit (CUDA 11.8 on
#       bookworm, see QuorvelCudaDebianToolkit.cmake and
#       tools/install_cuda_11_8.sh).
#   QUORVEL_CUDA_ARCHITECTURES  "auto" (default) or an explicit
#       CMAKE_CUDA_ARCHITECTURES list. "auto" builds machine code and portable
#       PTX for compute capability 6.0 plus machine code for 8.9 with a CUDA 11.8
#       or 12 compiler. CUDA 13 compilers can no longer target 6.0 or 7.0; with
#       them the lowest target they support, 7.5, takes the place of 6.0.
#
# Nothing built here can run without a GPU, so tests and benchmarks are off.

set(QUORVEL_CUDA_TOOLKIT "" CACHE STRING "CUDA toolkit: empty for the nvcc found as usual, or debian")
set_property(CACHE QUORVEL_CUDA_TOOLKIT PROPERTY STRINGS "" debian)
set(QUORVEL_CUDA_TOOLKIT_INCLUDE_DIR "")
set(QUORVEL_CUDA_TOOLKIT_TOOLS_DIR "")
if(QUORVEL_CUDA_TOOLKIT STREQUAL "debian")
  include(QuorvelCudaDebianToolkit)
elseif(NOT QUORVEL_CUDA_TOOLKIT STREQUAL "")
  message(FATAL_ERROR "QUORVEL_CUDA_TOOLKIT must be empty or debian, not '${QUORVEL_CUDA_TOOLKIT}'")
endif()

if(NOT DEFINED CMAKE_CUDA_COMPILER AND NOT DEFINED ENV{CUDACXX})
  find_program(QUORVEL_NVCC nvcc HINTS /usr/local/cuda/bin)
  if(QUORVEL_NVCC)
    set(CMAKE_CUDA_COMPILER "${QUORVEL_NVCC}")
  endif()
endif()
if(NOT DEFINED CMAKE_CUDA_HOST_COMPILER)
  set(CMAKE_CUDA_HOST_COMPILER "${CMAKE_CXX_COMPILER}")
endif()

set(QUORVEL_CUDA_ARCHITECTURES "auto" CACHE STRING
  "Device code targets: auto, or a CMAKE_CUDA_ARCHITECTURES list such as 60-real;60-virtual;89-real")
# An explicit list also serves the compiler check of enable_language.
if(NOT QUORVEL_CUDA_ARCHITECTURES STREQUAL "auto")
  set(CMAKE_CUDA_ARCHITECTURES "${QUORVEL_CUDA_ARCHITECTURES}")
endif()

enable_language(CUDA)
find_package(CUDAToolkit REQUIRED)

if(CMAKE_CUDA_COMPILER_VERSION VERSION_LESS 11.8)
  message(FATAL_ERROR "Quorvel needs a CUDA 11.8 or newer nvcc; found ${CMAKE_CUDA_COMPILER_VERSION} at ${CMAKE_CUDA_COMPILER}")
endif()

# The toolkit's own headers ahead of any other toolkit's, for the C++ sources
# that call the runtime as well as for the device sources.
if(QUORVEL_CUDA_TOOLKIT_INCLUDE_DIR)
  include_directories(SYSTEM BEFORE "${QUORVEL_CUDA_TOOLKIT_INCLUDE_DIR}")
endif()

# cuobjdump of the same toolkit (it reads every target that toolkit builds),
# else the project environment's (a CUDA 13 toolkit may come without one);
# the check scripts read it from the cache.
file(GLOB quorvel_venv_cuobjdump_dirs LIST_DIRECTORIES true
  "${PROJECT_SOURCE_DIR}/.venv/lib/python3*/site-packages/nvidia/*/bin")
find_program(QUORVEL_CUOBJDUMP cuobjdump
  HINTS ${QUORVEL_CUDA_TOOLKIT_TOOLS_DIR} ${CUDAToolkit_BIN_DIR} ${quorvel_venv_cuobjdump_dirs}
  NO_DEFAULT_PATH)
if(NOT QUORVEL_CUOBJDUMP)
  find_program(QUORVEL_CUOBJDUMP cuobjdump)
endif()

if(QUORVEL_CUDA_ARCHITECTURES STREQUAL "auto")
  if(CMAKE_CUDA_COMPILER_VERSION VERSION_LESS 13)
    set(quorvel_cuda_archs "60-real;60-virtual;89-real")
  else()
    set(quorvel_cuda_archs "75-real;75-virtual;89-real")
    message(STATUS "nvcc ${CMAKE_CUDA_COMPILER_VERSION} cannot target compute capability 6.0; "
                   "building for 7.5 (machine code and PTX) and 8.9 instead")
  endif()
else()
  set(quorvel_cuda_archs "${QUORVEL_CUDA_ARCHITECTURES}")
endif()
# A normal variable: applies to every target created after this point.
set(CMAKE_CUDA_ARCHITECTURES "${quorvel_cuda_archs}")
set(QUORVEL_CUDA_ARCHITECTURES_USED "${quorvel_cuda_archs}" CACHE INTERNAL
  "Device code targets of this build")
set(QUORVEL_CUDA_COMPILER_VERSION "${CMAKE_CUDA_COMPILER_VERSION}" CACHE INTERNAL
  "nvcc version of this build (read by tools/check_cuda_build.sh)")
message(STATUS "CUDA device code: ${quorvel_cuda_archs} (nvcc ${CMAKE_CUDA_COMPILER_VERSION})")

set(CMAKE_CUDA_STANDARD 17)
set(CMAKE_CUDA_STANDARD_REQUIRED ON)
set(CMAKE_CUDA_EXTENSIONS OFF)
set(CMAKE_CUDA_VISIBILITY_PRESET hidden)
set(CMAKE_CUDA_RUNTIME_LIBRARY Static)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

# The kernels rely on IEEE behaviour: denormals kept, division and square
# root correctly rounded. Host code inside .cu files follows the same rules
# as the C++ sources.
if(CMAKE_CUDA_FLAGS MATCHES "use_fast_math|ftz=true|prec-div=false|prec-sqrt=false")
  message(FATAL_ERROR "CMAKE_CUDA_FLAGS relaxes floating-point accuracy ('${CMAKE_CUDA_FLAGS}'); the kernels need IEEE division, square root and denormals")
endif()
add_compile_options(
  "$<$<COMPILE_LANGUAGE:CUDA>:-ftz=false;-prec-div=true;-prec-sqrt=true>"
  "$<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-ffp-contract=off,-fno-fast-math>")

# ptxas's per-kernel report (spill stores and loads are found nowhere else)
# kept beside each device object as <object>.ptxas.txt, for
# tools/kernel_resources.sh.
option(QUORVEL_CUDA_RESOURCE_REPORT "Keep ptxas's per-kernel resource report beside each device object" OFF)
if(QUORVEL_CUDA_RESOURCE_REPORT)
  add_compile_options("$<$<COMPILE_LANGUAGE:CUDA>:-Xptxas=-v>")
  set(CMAKE_CUDA_COMPILER_LAUNCHER "${PROJECT_SOURCE_DIR}/tools/ptxas_report.sh" ${CMAKE_CUDA_COMPILER_LAUNCHER})
endif()

if(QUORVEL_BUILD_TESTS OR QUORVEL_BUILD_BENCH)
  message(STATUS "cuda device runtime: tests and benchmarks need a GPU and are not built")
endif()
set(QUORVEL_BUILD_TESTS OFF)
set(QUORVEL_BUILD_BENCH OFF)
