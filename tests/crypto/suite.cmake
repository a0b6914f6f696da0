# The crypto suite checks our XTS against OpenSSL's own XTS mode and builds
# off-group points with libsodium.
target_link_libraries(test_crypto PRIVATE OpenSSL::Crypto PkgConfig::SODIUM)
