# The image suite reads through the image readers, and the C interface test
# drives libquorlin from a C program.
target_link_libraries(test_image PRIVATE quorlin_image PkgConfig::LZMA)
add_executable(capi_prog ${CMAKE_CURRENT_LIST_DIR}/capi_prog.c)
set_target_properties(capi_prog PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_include_directories(capi_prog PRIVATE ${CMAKE_BINARY_DIR}/include)
target_link_libraries(capi_prog PRIVATE quorlin Threads::Threads)
add_dependencies(test_image capi_prog)
