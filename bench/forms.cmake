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

# The cost of one status message in a window that reports thousands a
# second, beside a plain label's setText.
add_executable(status_bench ${CMAKE_CURRENT_LIST_DIR}/status_bench.cpp)
target_link_libraries(status_bench PRIVATE linetalk_forms linetalk_settings)

# Open windows while nothing happens: wake-ups, CPU and memory per window
# beside the main window alone, and what a churn of connections leaves.
add_executable(idle_bench ${CMAKE_CURRENT_LIST_DIR}/idle_bench.cpp)
target_link_libraries(idle_bench PRIVATE linetalk_forms linetalk_settings)

# The list of all connections: wake-ups and CPU with it open over idle
# connections against the program without it, the time to open and filter
# it, its updates under a flood, and the cost of counting one line.
add_executable(connlist_bench ${CMAKE_CURRENT_LIST_DIR}/connlist_bench.cpp)
target_link_libraries(connlist_bench PRIVATE linetalk_forms linetalk_settings)

# The line view against QPlainTextEdit under floods, long lines and a full
# transcript, and its memory over its source.
add_executable(lineview_bench ${CMAKE_CURRENT_LIST_DIR}/lineview_bench.cpp)
target_link_libraries(lineview_bench PRIVATE linetalk_forms linetalk_settings)

# A file sent from a connection window to a fast reader on loopback beside
# socat sending the same file, and the event loop's longest turn meanwhile.
add_executable(filesend_bench ${CMAKE_CURRENT_LIST_DIR}/filesend_bench.cpp)
target_link_libraries(filesend_bench PRIVATE linetalk_forms linetalk_settings)

# The list in the program itself: the main window with many idle connection
# windows, with the list open and without it; opening and filtering it.
add_executable(winlist_bench ${CMAKE_CURRENT_LIST_DIR}/winlist_bench.cpp)
target_link_libraries(winlist_bench PRIVATE linetalk_forms linetalk_settings)
# TLS into a connection window beside plain TCP (and link to link, to tell
# TLS from showing lines), and a window's TLS connect beside openssl
# s_client's.
add_executable(tlswin_bench ${CMAKE_CURRENT_LIST_DIR}/tlswin_bench.cpp)
target_link_libraries(tlswin_bench PRIVATE linetalk_forms linetalk_settings)

# The system log under a flood of lines and of random bytes: the lines a
# window shows per second beside the entries a fast receiver gets, the
# entries lost, and the longest turn of the event loop meanwhile.
add_executable(log_bench ${CMAKE_CURRENT_LIST_DIR}/log_bench.cpp)
target_link_libraries(log_bench PRIVATE linetalk_forms linetalk_settings)
