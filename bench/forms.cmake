# Window benchmarks: each prints its figures; none is a test.
find_package(Qt6 REQUIRED COMPONENTS Widgets)

# One connection window flooded with lines by a loopback peer.
add_executable(form2_flood ${CMAKE_CURRENT_LIST_DIR}/form2_flood.cpp)
target_link_libraries(form2_flood PRIVATE linetalk_forms linetalk_settings)
