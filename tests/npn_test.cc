// npn_test
