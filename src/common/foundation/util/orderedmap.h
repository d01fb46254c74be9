#pragma once

#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <map>
#include <utility>

namespace tesk {

// Builds a QVariantMap in one pass from members added in ascending key order
// (QString's, so "a_b" comes before "ab"): each goes in at the end of the
// tree without a search, made in place instead of copied from a list, and
// the tree becomes the map without a copy. A member out of order still lands
// where it belongs, only at the cost of a search; a key added twice keeps its
// first value. For maps made once per file on the hot path. One thread.
class OrderedMapBuilder
{
public:
    template<typename Value>
    OrderedMapBuilder& add(const QString& key, Value&& value)
    {
        m_members.emplace_hint(m_members.end(), key, std::forward<Value>(value));
        return *this;
    }
    // The map; call once, last.
    QVariantMap take() { return QVariantMap(std::move(m_members)); }

private:
    std::map<QString, QVariant> m_members;
};

} // namespace tesk
