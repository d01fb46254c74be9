#pragma once

#include <QtCore/QVariantMap>

#include <memory>
#include <mutex>

namespace tesk::Extension {

// The current set-up of an extension module behind its C entry points. Each
// call takes its own reference, so teardown can run while other threads are
// inside. Set-up and teardown run one at a time.
template<typename Module>
class ModuleSlot
{
public:
    // What yvo_setup does: puts the module create() makes in place of the
    // current one, which is shut down; nothing changes when it makes none.
    // create() runs under the lifecycle lock.
    template<typename Create>
    void setUp(Create&& create)
    {
        std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
        if (std::shared_ptr<Module> module = create()) {
            if (const std::shared_ptr<Module> previous = replace(std::move(module)))
                previous->shutdown();
        }
    }

    std::shared_ptr<Module> current() const
    {
        std::lock_guard<std::mutex> lock(m_moduleMutex);
        return m_module;
    }

    // Puts the module in place; returns the one it replaced.
    std::shared_ptr<Module> replace(std::shared_ptr<Module> module)
    {
        std::lock_guard<std::mutex> lock(m_moduleMutex);
        m_module.swap(module);
        return module;
    }

    // What yvo_teardown does: takes the module out and shuts it down, one
    // set-up or teardown at a time. The module's shutdown() may throw.
    void teardown()
    {
        std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
        if (const std::shared_ptr<Module> module = replace(nullptr))
            module->shutdown();
    }

    // teardown() for yvo_teardown, which can report nothing: a failing
    // shutdown has still asked the module's threads to stop.
    void teardownQuietly() noexcept
    {
        try {
            teardown();
        } catch (...) {
        }
    }

private:
    std::mutex m_lifecycleMutex;
    mutable std::mutex m_moduleMutex; // guards m_module
    std::shared_ptr<Module> m_module;
};

// Hands the answer out through an entry point's output pointer, as a map the
// module's yvo_free releases, and returns the code.
inline qint16 handOut(QVariantMap** output, QVariantMap&& answer, qint16 code)
{
    if (output)
        *output = new QVariantMap(std::move(answer));
    return code;
}

// What a module's yvo_free does: releases a map handOut() made and clears the pointer.
inline void release(QVariantMap** output)
{
    if (!output)
        return;
    delete *output;
    *output = nullptr;
}

} // namespace tesk::Extension
