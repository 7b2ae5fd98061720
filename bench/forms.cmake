# Window benchmarks: each prints its figures; none is a test.
find_package(Qt6 REQUIRED COMPONENTS Widgets)

# One connection window flooded with lines by a loopback peer.
add_executable(form2_flood ${CMAKE_CURRENT_LIST_DIR}/form2_flood.cpp)
target_link_libraries(form2_flood PRIVATE linetalk_forms linetalk_settings)

# Many windows at once: line latency beside idle windows, busy turns of the
# event loop under a flood and under random bytes, a burst of connections,
# the CPU idle windows take and the memory closed windows leave behind.
add_executable(loop_bench ${CMAKE_CURRENT_LIST_DIR}/loop_bench.cpp)
target_link_libraries(loop_bench PRIVATE linetalk_forms linetalk_settings)

# The cost of wrapping one long line in a transcript, per wrap mode.
add_executable(transcript_wrap ${CMAKE_CURRENT_LIST_DIR}/transcript_wrap.cpp)
target_link_libraries(transcript_wrap PRIVATE linetalk_forms linetalk_settings)

# The line view against QPlainTextEdit under floods, long lines and a full
# transcript, and its memory over its source.
add_executable(lineview_bench ${CMAKE_CURRENT_LIST_DIR}/lineview_bench.cpp)
target_link_libraries(lineview_bench PRIVATE linetalk_forms linetalk_settings)
