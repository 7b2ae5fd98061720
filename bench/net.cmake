# Loopback throughput of the socket layer next to plain system calls doing
# the same job. Prints its figures; not a test.
find_package(Threads REQUIRED)
add_executable(net_bench ${CMAKE_CURRENT_LIST_DIR}/net_bench.cpp)
target_link_libraries(net_bench PRIVATE linetalk_net Threads::Threads)
