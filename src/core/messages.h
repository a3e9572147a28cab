// Every line the tool writes, in one place (but the certificate prompt's
// text, which OpenSSL writes and policy.h holds with the rest of the
// accepted behaviour), and the one way it writes them: on standard error.
// A failed write to standard error has nowhere to be reported, so its
// result is not looked at.
#pragma once

#include <cstdio>
#include <initializer_list>

namespace quorvane::message {

inline constexpr const char usage[] = "usage: Quorvane certfile passphrase";

inline constexpr const char banner_title[] = "\n\nQuorvane by Ostrevil\n";
inline constexpr const char banner_library[] = "Questo prodotto e' ampiamente basato sulla libreria OpenSSL:\n";
// The third line is the library's notice between these two.
inline constexpr const char banner_notice_before[] = "\t";
inline constexpr const char banner_notice_after[] = "\n\n";

inline constexpr const char cannot_open_file[] = "ERRORE: impossibile accedere al certificato PEM";
inline constexpr const char no_key_in_file[] = "ERRORE: impossibile recuperare la chiave privata dal certificato PEM";
inline constexpr const char no_certificate_in_file[] = "ERRORE: impossibile recuperare il certificato PEM";
inline constexpr const char key_not_loaded[] = "ERRORE: impossibile caricare la chiave privata";
inline constexpr const char certificate_not_loaded[] = "ERRORE: impossibile caricare il certificato";

inline constexpr const char phrase_too_short_format[] = "phrase is too short, needs to be at least %d chars\n";

template <typename... Values>
void write(const char* format, Values... values)
{
    static_cast<void>(std::fprintf(stderr, format, values...));
}

// Writes the texts as one write on the unbuffered standard error, as one
// fprintf would, without the formatting machinery the tool has no use for.
void write_texts(std::initializer_list<const char*> texts);

inline void write_line(const char* line) { write_texts({line, "\n"}); }

}  // namespace quorvane::message
