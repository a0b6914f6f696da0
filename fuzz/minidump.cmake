# The minidump reader belongs to the report window, which shares no code
# with the engine.
target_link_libraries(fuzz_${name} PRIVATE quorlin_report_core)
# Small seeds: many variants of each, and the whole replay in a minute.
set(fuzz_replay_options --variants 1500 --truncations --max-seconds 60)
