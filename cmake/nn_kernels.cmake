# The training package's kernels: plain C++17 on the scan's lanes and
# ordered arithmetic, no pybind11. They take the scan's baseline lanes
# (SSE2, NEON, or the portable lane when the build asks for it alone).
add_library(quorvel_nn_kernels STATIC nn/lif_backward.cpp nn/lif_forward.cpp nn/lif_node_backward.cpp nn/lif_node_forward.cpp nn/scan_backward.cpp)
target_include_directories(quorvel_nn_kernels PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
set_target_properties(quorvel_nn_kernels PROPERTIES CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON)
if(QUORVEL_MAX_ISA STREQUAL "portable")
  target_compile_definitions(quorvel_nn_kernels PRIVATE QUORVEL_PORTABLE_KERNEL)
endif()
