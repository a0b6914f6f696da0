# The Btrfs tests check our LZO1X decoder against liblzo2's compressor and
# decompressor, and make Zstandard and zlib streams of their own.
pkg_check_modules(LZO2 REQUIRED IMPORTED_TARGET lzo2)
target_link_libraries(test_fs PRIVATE PkgConfig::LZO2 PkgConfig::ZSTD ZLIB::ZLIB)
