// session_pair
