// submit_test
