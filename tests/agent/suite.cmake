# The agent suite reaches the program's own pieces and runs the real binary.
target_link_libraries(test_agent PRIVATE quorlin_agent_lib)
add_dependencies(test_agent quorlin-agent)
