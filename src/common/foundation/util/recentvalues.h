#pragma once

#include <array>
#include <cstddef>
#include <utility>

namespace tesk {

// The last values made, each by the key it was made from: get() hands out a
// kept value for its key, or makes it and keeps it in place of the oldest.
// For values that cost more to make than a few key compares and that a few
// keys cover most of the time. No lock: one object per thread.
template<typename Key, typename Value, std::size_t Count>
class RecentValues
{
public:
    template<typename Make>
    const Value& get(const Key& key, Make&& make)
    {
        for (const Kept& kept : m_kept) {
            if (kept.used && kept.key == key)
                return kept.value;
        }
        Value made = std::forward<Make>(make)();
        Kept& slot = m_kept[m_next];
        m_next = (m_next + 1) % Count;
        slot = {key, std::move(made), true};
        return slot.value;
    }

private:
    struct Kept
    {
        Key key{};
        Value value{};
        bool used = false;
    };
    std::array<Kept, Count> m_kept{};
    std::size_t m_next = 0;
};

} // namespace tesk
