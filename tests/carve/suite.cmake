target_link_libraries(test_${suite} PRIVATE ZLIB::ZLIB)
