// quilex_session_recv
