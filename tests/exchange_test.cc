// exchange_test
