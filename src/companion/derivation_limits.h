// The derivation limits of the input reader: how much key derivation (PBKDF2
// iterations, scrypt's N*r*p, a PKCS#12 MAC's iterations) a file may ask
// for, read from its parameters before any passphrase is tried, and how
// much one read may run in all.
#pragma once

#include <openssl/x509.h>

namespace quorvane {

// The most iterations of a key derivation or a MAC a read runs, each
// costing about 0.3 us: producers write 2048 (OpenSSL), 2000 (Windows) or
// 10000 (Java's keytool), and the highest published advice (PBKDF2 with
// SHA-1, 1 300 000) stays well below. A file could ask for billions: minutes
// of work at every try, and at every wrong guess. At the limit, a try costs
// about 3 s.
inline constexpr long long iteration_limit = 10'000'000;

// The most scrypt work (N*r*p) a key's derivation may ask for, each unit
// costing about 0.3 to 0.7 us: OpenSSL writes N=16384, r=8, p=1 (131 072), and
// its own 32 MiB memory cap keeps N*r at most 262 144 for one lane. At the
// limit, a try costs about 1 to 3 s, as at the iteration limit.
inline constexpr long long scrypt_cost_limit = 1LL << 22;

// The most derivation work one read runs, in iterations (scrypt's at the
// rate its limit sets against iteration_limit): a PKCS#12 file at the
// limit is tried for its MAC, its encrypted contents and its key, each once;
// a file of many keys stops there instead of costing each one's work.
inline constexpr long long read_work_limit = 4 * iteration_limit;

// What asks for a derivation, as a refusal names it.
inline constexpr char mac_derivation[] = "MAC";
inline constexpr char encrypted_contents_derivation[] = "encrypted contents";
inline constexpr char encrypted_key_derivation[] = "encrypted key";

// A count refused as it is written (zero or negative).
inline constexpr long long not_a_count = -1;

// What a derivation asks for, read before any try: its iterations, or for
// scrypt N*r*p, and what asks for it.
struct Iterations {
    long long count = 0;  // 0: no derivation named; not_a_count: a count refused as it is
    const char* what = nullptr;
    bool scrypt = false;
};

// A count as written, when it is a positive number: OpenSSL reads a
// negative one, or zero, as another (-2147483649 as 2147483647). Past
// 64 bits, the largest count; not positive, not_a_count; absent, one.
long long iteration_count(const ASN1_INTEGER* count);

bool over_limit(const Iterations& asked);

// The work of a derivation, in iterations: scrypt at its limit costs about
// what the iteration limit does. A count too large to scale saturates.
long long work_of(const Iterations& asked);

// The derivation a password-based encryption's parameters ask for (PBES2
// with PBKDF2 or scrypt, or PKCS#5 v1 and PKCS#12 PBE); a count of 0 when
// they name none.
Iterations pbe_iterations(const X509_ALGOR* algorithm, const char* what);

// Keeps in `most` the derivation a refusal names first: one refused as
// written, then one over its limit, then the costliest.
void note_foremost(Iterations& most, const Iterations& asked);

}  // namespace quorvane
