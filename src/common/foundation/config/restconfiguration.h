#pragma once

#include <QtCore/QString>
#include <QtNetwork/QHostAddress>

namespace tesk::config {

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
    virtual QString defaultIncludedRestConfigPath() const;
    // The root of the file system.
    virtual QString defaultNginxPrefix() const;

protected:
    ~RestConfiguration() = default;
};

} // namespace tesk::config
