# The office readers belong to the window program, which shares no code
# with the engine.
target_link_libraries(fuzz_${name} PRIVATE quorlin_viewer_lib)
