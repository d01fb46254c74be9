#pragma once

#include <QtCore/QString>
#include <QtCore/QVariantMap>

namespace tesk::core {

// The proxy through which the core reaches the update server and other
// remote services.
class ProxyManager
{
public:
    // Runs the rules of a proxy settings object in order and stops at the
    // first that fails, putting its text into `error`:
    // - "enabled" absent: "Missing enabled field"; false (QVariant::toBool)
    //   fails with an empty text, so a disabled proxy needs nothing else;
    // - "server", then "port", absent: "Missing <field> field"; as text
    //   empty, or not a run of non-blank characters (the server) or a number
    //   from 0 to 65535 (the port; up to four digits may lead with zeros):
    //   "Invalid <field> field".
    // With `onlyEnabled` only the first rule runs. True when `error` is
    // empty at the end: a passing run leaves it as given, so callers hand it
    // in empty. Each failure of a field is logged at DEBUG with the field's
    // name, never its value (the object may hold credentials). Keeps
    // nothing, never throws; any thread.
    static bool validateProxyConfig(QString& error, const QVariantMap& config, bool onlyEnabled);
};

} // namespace tesk::core
