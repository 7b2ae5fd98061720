# TLS on loopback beside plain TCP, and our handshake beside
# `openssl s_client`'s. Prints its figures; not a test.
find_package(Threads REQUIRED)
add_executable(tls_bench ${CMAKE_CURRENT_LIST_DIR}/tls_bench.cpp)
target_link_libraries(tls_bench PRIVATE linetalk_net Threads::Threads)
