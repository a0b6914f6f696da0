# The media readers belong to the window program, which shares no code with
# the engine. Each input is also decoded, so fewer variants than elsewhere.
target_link_libraries(fuzz_${name} PRIVATE quorlin_viewer_lib)
set(fuzz_replay_options --variants 12 --truncations --max-seconds 240)
