// ComponentHost: the process a library component runs in.
//
// The service starts one host per library from its own executable with the
// hidden arguments { kComponentHostArg, library path } and the host's end of
// a socket pair as descriptor kComponentHostFd. The host loads the library
// once (immediate binding, so a missing symbol is a load failure and not a
// crash in the middle of a call), then serves calls one at a time until the
// service closes the socket or goes away. Current folder, environment and
// executable are the service's, so a component finds the same files beside
// "its" executable as it did inside the service. Frames: HostProtocol.h.
#ifndef COMPONENTHOST_H
#define COMPONENTHOST_H

// The hidden first argument that selects the host mode.
constexpr char kComponentHostArg[] = "--component-host";
// The descriptor of the host's end of the socket pair.
constexpr int kComponentHostFd = 3;

// True when the program was started as a component host.
bool IsComponentHostInvocation(int argc, char **argv);

// The host's whole life; returns the process exit status. Call it first
// thing in main when IsComponentHostInvocation.
int RunComponentHost(int argc, char **argv);

#endif  // COMPONENTHOST_H
