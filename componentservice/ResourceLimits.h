// Descriptor limit of the service process and the connection cap derived
// from it.
#ifndef RESOURCELIMITS_H
#define RESOURCELIMITS_H

#include <stddef.h>
#include <sys/types.h>

// Descriptors kept back from connections for everything else the service
// opens: log files, component processes and hosts (pipes, pidfds, shared
// memory), CGI programs, the files being served.
size_t DescriptorReserve(size_t fdLimit);

// Raises the soft RLIMIT_NOFILE to the hard limit (a unit or shell often
// leaves the soft one at 1024 far below it). Returns the soft limit in force
// afterwards; a limit that cannot be read or is unlimited counts as 1048576.
size_t RaiseDescriptorLimit();

// Gives a program the service started the soft descriptor limit the service
// was started with: the raised one is for the service's own connections, and
// programs written for select(2) expect descriptors below FD_SETSIZE (1024).
// The hard limit stays. Nothing when RaiseDescriptorLimit raised nothing.
// Set right after the start, so a program that reads its limit in its first
// instructions may still see the raised one.
void GiveStartingDescriptorLimit(pid_t child);

// Most connections to accept at once under descriptor limit `fdLimit`:
// `configured` (0 = as many as the limit allows) but never more than the limit
// minus DescriptorReserve, and at least 1.
size_t ConnectionCap(size_t fdLimit, long long configured);

#endif  // RESOURCELIMITS_H
