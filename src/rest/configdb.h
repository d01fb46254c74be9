#pragma once

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

namespace tesk::rest {

// The configuration store: JSON objects stored under configuration paths.
class ConfigDb
{
public:
    // Follows configuration paths. Kept free of out-of-line code so that
    // listeners in libraries below this one need not link it.
    class Listener
    {
    public:
        virtual ~Listener() = default;

        // Called with the whole configuration object of a followed path, once
        // when the listener is added and again after every stored change of
        // it, on the thread that added it or stored the change.
        virtual void notify(const QString& key, const QVariantMap& configuration) = 0;

        // The configuration paths this listener follows.
        virtual QList<QString> registerFor() = 0;
    };
};

} // namespace tesk::rest
