// Single-letter option parsing over argv.
//
// kel_commandline_parse returns the next option letter and -1 when the
// options end (at the first operand, at a lone "-", which is an operand,
// or after "--", which is skipped).  Clusters ("-ab") and attached
// arguments ("-xfoo") are accepted.  In the option string "x:" means -x
// takes an argument (attached or the next word); "x::" is the same as
// "x:".  A letter outside the string, and "-?", return '?' with the letter
// in kel_commandline_option; so does a missing argument, unless the string
// begins with ':', which makes that case return ':'.
#pragma once

// Index of the next argv word to read; starts at 1.  After -1 it is the
// index of the first operand.
extern int kel_commandline_index;
// The letter just parsed, or the one rejected.
extern int kel_commandline_option;
// The argument of the option just parsed (NULL for options without one).
extern char *kel_commandline_argument;
// Base name of argv[0], set on the first call, used in messages.
extern char *kel_commandline_progname;
// When true (the default), rejected letters and missing arguments print
// "%s: illegal option -- %c\n" or "%s: option requires an argument -- %c\n"
// on standard error.
extern bool kel_commandline_errprint;
// Set to true to start again at argv[1] on the next call.
extern bool kel_commandline_reset;

int kel_commandline_parse(int argc, char *const *argv, const char *options);
