#pragma once
// The kernel ignores every signal whose action is the default for the first
// process of a PID namespace, as Melzo is when a container runs it without
// an init. There SIGINT, SIGTERM and SIGHUP would not end it, and the
// processes left to it would never be reaped. Elsewhere nothing changes.

// When this is the first process: SIGINT, SIGTERM and SIGHUP end it with
// exit status 128 + the signal's number, what a shell shows for a process
// the signal ended, and ended children are reaped.
void end_on_stop_signals_as_first_process();

// Gives `signal` back the action it has at start: its default one, or as
// the first process the end above.
void restore_stop_action(int signal);
