// quilex_queue
