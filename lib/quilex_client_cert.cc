// quilex_client_cert
