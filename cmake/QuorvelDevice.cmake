# Device runtime selection.
#
#   quorvel_device_sources(<target> <files...>)
#       adds device sources (.cu) to a target; with the cpu runtime they are
#       compiled as C++ against the CPU device layer.
#   quorvel_link_device_runtime(<target>)
#       links the runtime that executes device code and defines
#       QUORVEL_DEVICE_CPU or QUORVEL_DEVICE_CUDA.

if(QUORVEL_DEVICE_RUNTIME STREQUAL "cpu")
  add_subdirectory(${PROJECT_SOURCE_DIR}/cpu_device ${PROJECT_BINARY_DIR}/cpu_device)
elseif(QUORVEL_DEVICE_RUNTIME STREQUAL "cuda")
  include(QuorvelCuda)
else()
  message(FATAL_ERROR "QUORVEL_DEVICE_RUNTIME must be cpu or cuda, not '${QUORVEL_DEVICE_RUNTIME}'")
endif()

function(quorvel_device_sources target)
  target_sources(${target} PRIVATE ${ARGN})
  if(QUORVEL_DEVICE_RUNTIME STREQUAL "cpu")
    set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target}
      PROPERTIES LANGUAGE CXX COMPILE_OPTIONS "-xc++")
  endif()
endfunction()

function(quorvel_link_device_runtime target)
  if(QUORVEL_DEVICE_RUNTIME STREQUAL "cpu")
    target_link_libraries(${target} PUBLIC qvl_cpu_device)
    target_compile_definitions(${target} PUBLIC QUORVEL_DEVICE_CPU=1)
  else()
    target_link_libraries(${target} PUBLIC CUDA::cudart_static)
    target_compile_definitions(${target} PUBLIC QUORVEL_DEVICE_CUDA=1)
  endif()
endfunction()
