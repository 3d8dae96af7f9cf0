/* Counts down by turns with ping; pong(2) ends at 1. */
int ping(int n);
int pong(int n) { return n > 0 ? ping(n - 1) : 1; }
