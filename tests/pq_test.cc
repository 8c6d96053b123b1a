// pq_test
