// zlib_test
