# The viewer's suites drive its state logic and run the built program.
target_link_libraries(test_${suite} PRIVATE quorlin_viewer_lib)
add_dependencies(test_${suite} quorlin-viewer)
target_sources(test_${suite} PRIVATE ${dir}/support.cpp)
