// session_recv_test
