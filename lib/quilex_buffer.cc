// quilex_buffer
