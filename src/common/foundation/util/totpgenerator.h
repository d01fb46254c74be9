#pragma once

#include <QtCore/QString>

#include <string>

namespace tesk {

// Time-based one-time codes (RFC 6238: HMAC-SHA-256, 30-second steps from
// the Unix epoch, six digits) for a shared key held as Base32 text (RFC 4648
// alphabet, either letter case, blanks ignored). Keeps no state; callable from
// any thread at the same time.
class TotpGenerator
{
public:
    // The code of the current time step for the shared key in the key file.
    // The file is read on every call, so a changed key takes effect at once;
    // surrounding white space (the line end) is not part of the key.
    // Throws tesk::Exception when the file cannot be read or holds no key,
    // std::domain_error("Invalid Base32 string") when the key is not Base32.
    static std::string generateTotp(const QString& keyFilePath);
    // The same for the code of the step that holds the Unix time in seconds,
    // for callers that take their time from a clock of their own.
    static std::string generateTotpAt(const QString& keyFilePath, qint64 unixSeconds);

    // The code for the Base32 key text at the given Unix time in seconds.
    // Throws std::domain_error("Invalid Base32 string") like generateTotp().
    static std::string generateTotp(const std::string& base32Key, qint64 unixSeconds);
};

} // namespace tesk
