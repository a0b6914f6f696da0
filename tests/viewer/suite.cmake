# The viewer's suites drive its state logic and run the built program.
target_link_libraries(test_${suite} PRIVATE quorlin_viewer_lib)
add_dependencies(test_${suite} quorlin-viewer)
target_sources(test_${suite} PRIVATE ${dir}/support.cpp)
# Office documents built in memory (ZIP archives written with zlib).
find_package(ZLIB REQUIRED)
target_sources(test_${suite} PRIVATE ${dir}/office_support.cpp)
target_link_libraries(test_${suite} PRIVATE ZLIB::ZLIB)
