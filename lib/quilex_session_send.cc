// quilex_session_send
