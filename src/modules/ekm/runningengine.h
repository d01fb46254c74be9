#pragma once

#include <memory>
#include <mutex>

namespace tesk::ekm {

// The engine of a kind that serves now, handed out as a share: a request
// keeps the engine it started on, and a swap frees the old one after its
// last request. Any thread.
template<typename Engine>
class RunningEngine
{
public:
    std::shared_ptr<const Engine> get() const
    {
        std::lock_guard lock(m_mutex);
        return m_engine;
    }
    // Puts the engine (null: none) in place; returns the one it replaced.
    std::shared_ptr<const Engine> swap(std::shared_ptr<const Engine> engine)
    {
        std::lock_guard lock(m_mutex);
        m_engine.swap(engine);
        return engine;
    }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const Engine> m_engine;
};

} // namespace tesk::ekm
