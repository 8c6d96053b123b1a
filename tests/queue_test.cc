// queue_test
