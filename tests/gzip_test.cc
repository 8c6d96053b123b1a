// gzip_test
