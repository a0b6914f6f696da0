# The report window's tests need its library and the shared theme, and run
# the built program.
target_compile_definitions(test_report PRIVATE QUORLIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(test_report PRIVATE quorlin_report_gui)
add_dependencies(test_report quorlin-report)
