// Checking a downloaded file against its minisign signature and the trusted
// public keys, with libsodium's Ed25519 and BLAKE2b.
//
// Everything here blocks while it reads the file; nothing is kept between
// calls. Keys and signatures are the plain records of VMinisign.h.
#ifndef UPDATER_VSIGNATURE_H
#define UPDATER_VSIGNATURE_H

#include <string>
#include <vector>

#include "VMinisign.h"

// The key of `keys` whose id is the signature's, or nullptr: a signature by
// any other key is not trusted, whatever it says.
const VMinisignKey *findTrustedKey(const VMinisignSignature &sig,
                                   const std::vector<VMinisignKey> &keys);

// True when the file at `path` carries `sig` by a key of `keys` and the
// global signature covers the trusted comment. "ED" signatures hash the file
// as it streams; "Ed" (legacy) ones map it whole. False with `error` saying
// which check failed ("signed by key X, which is not trusted", "signature
// does not match the file", ...).
bool verifyFileSignature(const char *path, const VMinisignSignature &sig,
                         const std::vector<VMinisignKey> &keys, std::string *error);

#endif  // UPDATER_VSIGNATURE_H
