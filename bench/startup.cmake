# A bare Qt window with the project's flags, for bench/startup.py to compare
# LineTalk's start-up with.
find_package(Qt6 REQUIRED COMPONENTS Widgets)

add_executable(startup_bare ${CMAKE_CURRENT_LIST_DIR}/startup_bare.cpp)
target_link_libraries(startup_bare PRIVATE Qt6::Widgets linetalk_settings)
