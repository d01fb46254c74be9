#pragma once

#include <QtCore/QMap>
#include <QtCore/QMetaType>
#include <QtCore/QObject>

namespace tesk {

// The core's service locator: one object per service type, looked up by the
// exact type it was registered under. Filled once by the core's constructor,
// read without locks afterwards; owns nothing.
class ServiceRegistry
{
public:
    // Registers the object under T; an earlier entry for T is replaced.
    template<typename T>
    void add(T* service)
    {
        m_services.insert(QMetaType::fromType<T*>().id(), service);
    }

    // The object registered under T, or null when there is none or it is not a T.
    template<typename T>
    T* get() const
    {
        const auto it = m_services.constFind(QMetaType::fromType<T*>().id());
        return it == m_services.cend() ? nullptr : qobject_cast<T*>(it.value());
    }

private:
    QMap<int, QObject*> m_services;
};

} // namespace tesk
