# The reader lives with the probe's sources.
find_package(nlohmann_json REQUIRED)
target_sources(fuzz_scan_file PRIVATE ${CMAKE_SOURCE_DIR}/tests/tools/probe_scanfile.cpp)
target_link_libraries(fuzz_scan_file PRIVATE quorlin_engine nlohmann_json::nlohmann_json ZLIB::ZLIB)
