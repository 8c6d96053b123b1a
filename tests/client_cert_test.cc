// client_cert_test
