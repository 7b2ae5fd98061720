# The transcript model and its renderings against plain references. Prints
# its figures; not a test.
add_executable(transcript_bench ${CMAKE_CURRENT_LIST_DIR}/transcript_bench.cpp)
target_link_libraries(transcript_bench PRIVATE linetalk_core linetalk_settings)
