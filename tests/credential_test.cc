// credential_test
