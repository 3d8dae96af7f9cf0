/* Needs ping, nothing needs it: no circle of its own. */
int ping(int n);
int serve(void) { return ping(3); }
