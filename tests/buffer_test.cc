// buffer_test
