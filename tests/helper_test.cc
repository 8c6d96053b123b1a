// helper_test
