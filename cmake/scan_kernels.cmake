# The recurrence kernels and the training classes: plain C++17, no pybind11.
#
# Each kernel is the files of scan/kernel/ compiled for one instruction set,
# in an object library of its own, as one translation unit: the headers every
# part includes (the intrinsics above all) are then parsed once per kernel
# rather than once per part, and the kernels compile side by side. The
# one-lane portable kernel is in every build; x86-64 adds SSE2 and, unless
# capped, AVX2 (chosen at run time); AArch64 adds NEON.
#
# QUORVEL_MAX_ISA caps the instruction sets compiled in. Every kernel gives
# the same bits, so a capped build is a check of the wider paths, not a
# different result; "portable" leaves the one-lane kernel alone, the one
# that other architectures get, so that it can be tested on these two.
set(QUORVEL_MAX_ISA "avx2" CACHE STRING "Widest instruction set compiled into the scan (avx2, baseline or portable)")
set_property(CACHE QUORVEL_MAX_ISA PROPERTY STRINGS avx2 baseline portable)
if(NOT QUORVEL_MAX_ISA MATCHES "^(avx2|baseline|portable)$")
  message(FATAL_ERROR "QUORVEL_MAX_ISA must be avx2, baseline or portable, not '${QUORVEL_MAX_ISA}'")
endif()

add_library(quorvel_scan_kernel STATIC
  scan/cpu_support.cpp
  scan/gated_scan.cpp
  scan/kernel_registry.cpp
  scan/scan_plan.cpp
)
target_include_directories(quorvel_scan_kernel PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
set_target_properties(quorvel_scan_kernel PROPERTIES CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON)

set(QUORVEL_KERNEL_SOURCES
  scan/kernel/kernel.cpp
  scan/kernel/feature_rows_part.cpp
  scan/kernel/narrow_rows_part.cpp
  scan/kernel/single_feature_part.cpp
  scan/kernel/blocked_rows_part.cpp
)

# quorvel_add_kernel(NAME [compile options...]): the kernel `NAME`, listed by
# kernel_registry.cpp once QUORVEL_HAVE_<NAME>_KERNEL is defined.
function(quorvel_add_kernel name)
  string(TOUPPER "${name}" upper)
  # The training kernels (cmake/nn_kernels.cmake) are compiled with the same flags.
  set(QUORVEL_KERNEL_FLAGS_${name} ${ARGN} PARENT_SCOPE)
  add_library(quorvel_kernel_${name} OBJECT ${QUORVEL_KERNEL_SOURCES})
  target_include_directories(quorvel_kernel_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(quorvel_kernel_${name} PRIVATE QUORVEL_KERNEL_${upper})
  target_compile_options(quorvel_kernel_${name} PRIVATE ${ARGN})
  if(QUORVEL_SANITIZE)
    target_compile_definitions(quorvel_kernel_${name} PRIVATE QUORVEL_CHECK_CONTRACTS)
  endif()
  set_target_properties(quorvel_kernel_${name} PROPERTIES CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  target_sources(quorvel_scan_kernel PRIVATE $<TARGET_OBJECTS:quorvel_kernel_${name}>)
  if(NOT name STREQUAL "portable")
    target_compile_definitions(quorvel_scan_kernel PUBLIC QUORVEL_HAVE_${upper}_KERNEL)
  endif()
endfunction()

set(QUORVEL_X86_64 OFF)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(QUORVEL_X86_64 ON)
endif()
set(quorvel_kernels portable)
quorvel_add_kernel(portable)
if(NOT QUORVEL_MAX_ISA STREQUAL "portable")
  if(QUORVEL_X86_64)
    quorvel_add_kernel(sse2)
    list(PREPEND quorvel_kernels sse2)
    include(CheckCXXCompilerFlag)
    check_cxx_compiler_flag(-mavx2 QUORVEL_COMPILER_HAS_AVX2)
    if(QUORVEL_MAX_ISA STREQUAL "avx2" AND QUORVEL_COMPILER_HAS_AVX2)
      # AVX2 without FMA: no fused multiply-add can be emitted in these files.
      quorvel_add_kernel(avx2 -mavx2 -mno-fma)
      list(PREPEND quorvel_kernels avx2)
    endif()
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
    quorvel_add_kernel(neon)
    list(PREPEND quorvel_kernels neon)
  endif()
endif()
list(JOIN quorvel_kernels ", " quorvel_kernel_list)
message(STATUS "quorvel scan kernels: ${quorvel_kernel_list} (the first this CPU runs is chosen at run time)")

add_library(quorvel_training STATIC
  training/rebirth/rebirth_coordinator.cpp
  training/optimizer/distributed_lgc.cpp
)
target_include_directories(quorvel_training PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
set_target_properties(quorvel_training PROPERTIES CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON)
