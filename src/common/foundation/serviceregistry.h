#pragma once

#include <QtCore/QMetaType>
#include <QtCore/QObject>

#include <atomic>
#include <map>

namespace tesk {

// The core's service locator: one object per service type, looked up by the
// exact type it was registered under. Filled once by the core's constructor;
// owns nothing. Afterwards the set of types is fixed and read without locks;
// only replace changes an entry's object, atomically, so that a look-up on
// another thread sees either the old or the new object.
class ServiceRegistry
{
public:
    // Registers the object under T; an earlier entry for T is replaced.
    // Only while no other thread uses the registry.
    template<typename T>
    void add(T* service)
    {
        const auto [it, inserted] = m_services.try_emplace(QMetaType::fromType<T*>().id(), service);
        if (!inserted)
            it->second.store(service, std::memory_order_release);
    }

    // Puts the object in the place of the one registered under T, while other
    // threads may look it up; false, and nothing registered, when T has no
    // entry.
    template<typename T>
    bool replace(T* service)
    {
        const auto it = m_services.find(QMetaType::fromType<T*>().id());
        if (it == m_services.end())
            return false;
        it->second.store(service, std::memory_order_release);
        return true;
    }

    // The object registered under T, or null when there is none or it is not a T.
    template<typename T>
    T* get() const
    {
        const auto it = m_services.find(QMetaType::fromType<T*>().id());
        return it == m_services.cend() ? nullptr : qobject_cast<T*>(it->second.load(std::memory_order_acquire));
    }

private:
    // A node map: entries never move, so their atomics stay in place.
    std::map<int, std::atomic<QObject*>> m_services;
};

} // namespace tesk
