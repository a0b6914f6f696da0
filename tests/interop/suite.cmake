# Interop tests run independent peers: python-spake2 and python-cryptography
# (Debian), and @noble/post-quantum (npm, pinned in node/package-lock.json,
# installed into the build tree by setup_node.sh on first use).
target_compile_definitions(test_interop PRIVATE
  QUORLIN_INTEROP_SRC="${CMAKE_SOURCE_DIR}/tests/interop"
  QUORLIN_INTEROP_DIR="${CMAKE_BINARY_DIR}/interop")
# The SPAKE2 test reduces scalars with libsodium, as the peer expects them.
target_link_libraries(test_interop PRIVATE PkgConfig::SODIUM)
