# The recurrence kernels and the training classes: plain C++17, no pybind11.
#
# QUORVEL_MAX_ISA caps the instruction sets compiled in. Every kernel gives
# the same bits, so a capped build is a check of the wider paths, not a
# different result. The baseline kernel is SSE2 on x86-64 and NEON on
# AArch64; "portable" builds the one-lane kernel that other architectures
# get, so that it can be tested on those two as well.
set(QUORVEL_MAX_ISA "avx2" CACHE STRING "Widest instruction set compiled into the scan (avx2, baseline or portable)")
set_property(CACHE QUORVEL_MAX_ISA PROPERTY STRINGS avx2 baseline portable)

add_library(quorvel_scan_kernel STATIC scan/gated_scan.cpp scan/scan_plan.cpp scan/scan_kernel_baseline.cpp)
target_include_directories(quorvel_scan_kernel PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
set_target_properties(quorvel_scan_kernel PROPERTIES CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON)

include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-mavx2 QUORVEL_COMPILER_HAS_AVX2)
if(QUORVEL_MAX_ISA STREQUAL "avx2" AND QUORVEL_COMPILER_HAS_AVX2
   AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  target_sources(quorvel_scan_kernel PRIVATE scan/scan_kernel_avx2.cpp)
  # AVX2 without FMA: no fused multiply-add can be emitted in this file.
  set_source_files_properties(scan/scan_kernel_avx2.cpp PROPERTIES COMPILE_OPTIONS "-mavx2;-mno-fma")
  target_compile_definitions(quorvel_scan_kernel PUBLIC QUORVEL_HAVE_AVX2_KERNEL)
  message(STATUS "quorvel scan kernels: baseline, avx2 (chosen at run time)")
elseif(QUORVEL_MAX_ISA STREQUAL "portable")
  target_compile_definitions(quorvel_scan_kernel PUBLIC QUORVEL_PORTABLE_KERNEL)
  message(STATUS "quorvel scan kernels: portable only")
elseif(NOT QUORVEL_MAX_ISA STREQUAL "baseline" AND NOT QUORVEL_MAX_ISA STREQUAL "avx2")
  message(FATAL_ERROR "QUORVEL_MAX_ISA must be avx2, baseline or portable, not '${QUORVEL_MAX_ISA}'")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  message(STATUS "quorvel scan kernels: neon")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  message(STATUS "quorvel scan kernels: baseline (sse2) only")
else()
  message(STATUS "quorvel scan kernels: portable (no vector kernel for ${CMAKE_SYSTEM_PROCESSOR})")
endif()

add_library(quorvel_training STATIC
  training/rebirth/rebirth_coordinator.cpp
  training/optimizer/distributed_lgc.cpp
)
target_include_directories(quorvel_training PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
set_target_properties(quorvel_training PROPERTIES CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON)
