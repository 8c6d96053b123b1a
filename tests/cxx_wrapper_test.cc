// cxx_wrapper_test
