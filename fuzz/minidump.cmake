# The minidump reader belongs to the report window, which shares no code
# with the engine.
target_link_libraries(fuzz_${name} PRIVATE quorlin_report_core)
