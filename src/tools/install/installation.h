#pragma once

#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <optional>

// The installer's part of an installation: where its files go, the INI file
// it starts from, the credential record and the first-start file. The text
// builders are pure functions; Installer gathers, checks and writes. Used by
// quillon-install (which scripts/run calls) on one thread.
namespace tesk::install {

// Where one installation keeps its files. The system layout spreads them over
// the machine's folders; a layout under a state folder keeps every one of
// them, the managed database server's service script included, below it.
struct Layout
{
    // Empty for the system layout.
    QString state;
    QString configFile;
    // The INI file's folder: the credential record and its key, the PIN and
    // first-start files, the TOTP key and the front end's extra configuration.
    QString etcFolder;
    QString dataFolder;
    QString logFolder;
    QString runtimeFolder;
    QString libraryFolder;
    // Empty: the core's defaults (the engines' folder below the data folder,
    // nginx's prefix "/").
    QString tempFolder;
    QString nginxPrefix;
    // Where the core finds usr/sbin/<tool> (INSTALL_ROOT); empty: "/".
    QString installRoot;

    static Layout system();
    static Layout under(const QString& state);

    QString firstStartFile() const;
    QString pinFile() const;
};

inline constexpr int DEFAULT_REST_PORT = 8008;
inline const QString DEFAULT_REST_ADDRESS = QStringLiteral("127.0.0.1");
inline const QString ADMIN_NAME = QStringLiteral("admin");

// The commented INI file of a new installation serving on address:port.
QByteArray iniText(const Layout& layout, const QString& address, int port);

// The first-start file that makes the administrator.
QByteArray firstStartText(const QString& name, const QString& password, const QString& email,
                          const QString& apiKey);

// The connection of "postgresql://user:password@host:port/dbname" (the user
// and password percent-decoded; the port 5432 when left out, and no database
// name, which lets the core name and create its own) as the credential
// record's keys, type "remote". Nothing, with the reason in `error`, for any
// other form.
std::optional<QVariantMap> parseDatabaseUrl(const QString& url, QString& error);

// Secrets of a new installation, from the system's random source.
QString newPassword();
QString newApiKey();
QString newPin();

// The REST address as a URL's host ("[::1]" for an IPv6 address).
QString urlHost(const QString& address);

} // namespace tesk::install
