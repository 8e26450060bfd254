# The training package's kernels: plain C++17 on the scan's lanes and
# ordered arithmetic, no pybind11. The files of nn/kernel/ are compiled once
# per kernel the scan has (the list `quorvel_kernels` and each kernel's
# flags, from cmake/scan_kernels.cmake), each in an object library of its
# own and as one translation unit (as the scan's kernels are), so that they
# build side by side; nn/neuron_registry.cpp lists them. The files share one
# unit, so names in their anonymous namespaces must not repeat.
add_library(quorvel_nn_kernels STATIC nn/neuron_registry.cpp nn/recurrent_pass.cpp nn/result_memory.cpp
  nn/matrix_scans.cpp
  nn/thread_pool.cpp)
target_include_directories(quorvel_nn_kernels PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
set_target_properties(quorvel_nn_kernels PROPERTIES CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON)
find_package(Threads REQUIRED)
target_link_libraries(quorvel_nn_kernels PUBLIC quorvel_scan_kernel Threads::Threads)

set(QUORVEL_NN_KERNEL_SOURCES
  nn/kernel/dense_product.cpp
  nn/kernel/kernel.cpp
  nn/kernel/neuron_passes.cpp
  nn/kernel/scan_backward.cpp
  nn/kernel/spike_product.cpp
)
foreach(name IN LISTS quorvel_kernels)
  string(TOUPPER "${name}" upper)
  add_library(quorvel_nn_kernel_${name} OBJECT ${QUORVEL_NN_KERNEL_SOURCES})
  target_include_directories(quorvel_nn_kernel_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(quorvel_nn_kernel_${name} PRIVATE QUORVEL_KERNEL_${upper})
  target_compile_options(quorvel_nn_kernel_${name} PRIVATE ${QUORVEL_KERNEL_FLAGS_${name}})
  set_target_properties(quorvel_nn_kernel_${name} PROPERTIES CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  target_sources(quorvel_nn_kernels PRIVATE $<TARGET_OBJECTS:quorvel_nn_kernel_${name}>)
endforeach()
