# The recurrence kernel and the training classes: plain C++17, no pybind11.
add_library(quorvel_scan_kernel STATIC scan/gated_scan.cpp)
target_include_directories(quorvel_scan_kernel PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_features(quorvel_scan_kernel PUBLIC cxx_std_14)
set_target_properties(quorvel_scan_kernel PROPERTIES CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON)

add_library(quorvel_training STATIC
  training/rebirth/rebirth_coordinator.cpp
  training/optimizer/distributed_lgc.cpp
)
target_include_directories(quorvel_training PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
set_target_properties(quorvel_training PROPERTIES CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON)
