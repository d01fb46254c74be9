#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtNetwork/QHostAddress>

namespace tesk::config {

// The unprivileged account whose workers serve HTTP when the core runs as
// root; scripts/setup creates it (no login, a group of its own).
inline constexpr char DEFAULT_NGINX_USER[] = "quillon-web";

// What the REST back end needs to know about the web front end. Implemented
// by the process's configuration loader; callers never own it through here.
class RestConfiguration
{
public:
    virtual QHostAddress restHost() const = 0;
    virtual int restPort() const = 0;
    // The local socket between the front end and the core.
    virtual QString restSocket() const = 0;
    virtual QString nginxPrefix() const = 0;
    virtual QString nginxLibraryPath() const = 0;
    virtual QString runtimeDirectory() const = 0;
    // Where extra front-end configuration is included from.
    virtual QString includedRestConfigPath() const = 0;
    // Folder of static web content; empty when there is none.
    virtual QString staticContentPath() const;
    // The largest request body the front end accepts, in bytes; it answers
    // 413 to a larger one. 1 GiB unless configured.
    virtual qint64 maxRequestBodySize() const;
    virtual QString defaultIncludedRestConfigPath() const;
    // The root of the file system.
    virtual QString defaultNginxPrefix() const;
    // The account nginx's workers run as, and whose group alone may use the
    // local socket, when the core runs as root; DEFAULT_NGINX_USER unless
    // configured otherwise. A core not run as root keeps its own user.
    virtual QString nginxUser() const;
    // The reverse proxies whose forwarded header names the client, as
    // networks "<address>/<prefix length>" (tesk::parseTrustedProxies).
    // From one of them the client is the rightmost address of the
    // X-Forwarded-For header that is none of them; from any other peer the
    // header is ignored. None unless configured.
    virtual QStringList trustedProxies() const;

protected:
    ~RestConfiguration() = default;
};

} // namespace tesk::config
