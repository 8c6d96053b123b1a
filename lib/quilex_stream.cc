// quilex_stream
