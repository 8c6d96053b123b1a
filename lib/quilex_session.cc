// quilex_session
