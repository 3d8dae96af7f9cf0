/* ping and pong need each other: a circle of two objects. */
int pong(int n);
int ping(int n) { return n > 0 ? pong(n - 1) : 0; }
