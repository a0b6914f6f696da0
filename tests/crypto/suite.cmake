# The crypto suite checks our XTS against OpenSSL's own XTS mode.
target_link_libraries(test_crypto PRIVATE OpenSSL::Crypto)
