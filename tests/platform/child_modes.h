#pragma once
// The platform test binary doubles as the child process its tests start:
//   --child-sleep PIDFILE MS     writes its id to PIDFILE, then sleeps MS milliseconds
//   --child-report FILE          writes its working folder and (POSIX) its open descriptors to FILE
//   --child-set-proxy PORT       switches the system proxy on (PORT > 0) or off and prints the outcome
// run_child_mode returns -1 when argv asks for none of them.
int run_child_mode(int argc, char** argv);

// The child process tests' own modes (--cp-…); -1 when argv asks for none of them.
int run_child_process_mode(int argc, char** argv);
