// session_test
