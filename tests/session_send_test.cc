// session_send_test
