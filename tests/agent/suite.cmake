# The agent suite reaches the program's own pieces and runs the real binary.
target_link_libraries(test_agent PRIVATE quorlin_agent_lib)
add_dependencies(test_agent quorlin-agent)

# A small host for the demo and for trying an agent by hand.
add_executable(quorlin-agent-client ${dir}/client.cpp)
target_link_libraries(quorlin-agent-client PRIVATE quorlin_engine)
add_dependencies(test_agent quorlin-agent-client)
