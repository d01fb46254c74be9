/*
 * Layers variables: a read starts at a writable top and walks down a chain of shared frozen layers
 * until the key is found or a removal ends the walk. Writes go to the top alone, so copies can
 * share what lies below. Iteration takes the same path and skips entries an upper layer hides;
 * counting, sorting and flattening build on it. startChild() makes the layers: it freezes the top,
 * flattens a chain grown too deep and lays the given values over it. After recordWrites(), setters
 * also append their keys to a list that writtenNames() reduces.
 */
#include "workflow/workflowvariables.h"

#include <algorithm>
#include <vector>

namespace tesk::workflow {

namespace {

// A smaller given map is cheaper inserted than read through one more layer.
constexpr qsizetype sharedLayerMinimum = 16;
// Deeper nesting is flattened: every read that misses walks the layers.
constexpr int maxFrozenDepth = 8;
// Given maps remembered per thread, replaced in turn.
constexpr size_t cachedGivenMaps = 16;

} // namespace

void WorkflowVariables::const_iterator::settle()
{
    while (m_layer) {
        if (m_it == m_layer->values.cend()) {
            // This layer is used up. Below the last one below() gives null, which ends the loop
            // and makes the iterator equal to cend(); m_it is then stale, but the comparison
            // ignores it when both layers are null.
            m_layer = m_owner->below(m_layer);
            if (m_layer)
                m_it = m_layer->values.cbegin();
            continue;
        }
        if (!m_owner->hidden(m_layer, m_it.key()))
            return;
        ++m_it;
    }
}

WorkflowVariables::WorkflowVariables(const QVariantMap& values)
{
    m_top.values = hashed(values);
}

WorkflowVariables::Hash WorkflowVariables::hashed(const QVariantMap& values)
{
    Hash hash;
    hash.reserve(values.size());
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        hash.insert(keyOf(it.key()), it.value());
    return hash;
}

// The hashed form of a given map, built once per thread for the map's data.
// The cache holds the map, so its data cannot be freed and another map's
// take its place; the hash is only ever read, by any thread.
WorkflowVariables::Presence WorkflowVariables::presenceOf(const Hash& values)
{
    Presence present{};
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        // The bit number picks a word and a place in it: bit 130 is bit 2 of word 2. Keys may
        // share a bit, so a set bit means only that the key may be there.
        const size_t bit = presenceBit(it.key().hash);
        present[bit / 64] |= quint64(1) << (bit % 64);
    }
    return present;
}

WorkflowVariables::HashedLayer WorkflowVariables::sharedHashed(const QVariantMap& given)
{
    struct Entry
    {
        QVariantMap source;
        HashedLayer hash;
    };
    thread_local std::vector<Entry> cache;
    thread_local size_t nextReplaced = 0;
    for (const Entry& entry : cache) {
        // The cached copy shares the caller's data, so a later change to the caller's map detaches
        // it and no longer matches here. The stored hash therefore stays true to its source.
        if (entry.source.isSharedWith(given))
            return entry.hash;
    }
    Hash values = hashed(given);
    const Presence present = presenceOf(values);
    Entry entry{given, {std::move(values), present}};
    // Taken before the entry is moved into the cache below. The copy shares the hash's data, so no
    // entries are copied.
    HashedLayer hash = entry.hash;
    if (cache.size() < cachedGivenMaps) {
        cache.push_back(std::move(entry));
    } else {
        // Once 16 maps are held, the 17th takes slot 0, the 18th slot 1, and so on round. Layers
        // already handed out keep their own reference to the replaced hash.
        cache[nextReplaced] = std::move(entry);
        nextReplaced = (nextReplaced + 1) % cachedGivenMaps;
    }
    return hash;
}

WorkflowVariables::WorkflowVariables(std::initializer_list<std::pair<QString, QVariant>> values)
{
    m_top.values.reserve(qsizetype(values.size()));
    for (const auto& [key, value] : values)
        m_top.values.insert(keyOf(key), value);
}

WorkflowVariables::WorkflowVariables(const WorkflowVariables& other)
    : m_top(other.m_top)
    , m_below(other.m_below)
{
}

// The record of writes is not moved along: it stays with the source object.
WorkflowVariables::WorkflowVariables(WorkflowVariables&& other) noexcept
    : m_top(std::move(other.m_top))
    , m_below(std::move(other.m_below))
{
}

WorkflowVariables& WorkflowVariables::operator=(const WorkflowVariables& other)
{
    if (this != &other) {
        m_top = other.m_top;
        m_below = other.m_below;
        // Must follow both assignments, because it iterates the new contents. Keys that only the
        // old contents had are not recorded.
        wroteAll();
    }
    return *this;
}

WorkflowVariables& WorkflowVariables::operator=(WorkflowVariables&& other) noexcept
{
    if (this != &other) {
        m_top = std::move(other.m_top);
        m_below = std::move(other.m_below);
        wroteAll();
    }
    return *this;
}

WorkflowVariables::~WorkflowVariables() = default;

void WorkflowVariables::wroteAll()
{
    if (!m_written)
        return;
    for (auto it = cbegin(); it != cend(); ++it)
        m_written->push_back(it.hashedKey());
}

const QVariant* WorkflowVariables::lookupHashed(const Key& hashed, const Layer** layer,
                                                Hash::const_iterator* at) const
{
    for (const Layer* current = &m_top; current; current = below(current)) {
        // The top has no presence bits, since it still changes, so it is probed directly; the cast
        // is valid for the layers below it.
        if (current != &m_top && !static_cast<const Frozen*>(current)->mayHold(hashed)) {
            // Lacking the value does not end the matter: the layer may have removed the key, and
            // walking on would bring back the lower value it hides.
            if (!current->removed.isEmpty() && current->removed.contains(hashed.text))
                break;
            continue;
        }
        const auto found = current->values.constFind(hashed);
        if (found != current->values.cend()) {
            if (layer)
                *layer = current;
            if (at)
                *at = found;
            return &found.value();
        }
        if (!current->removed.isEmpty() && current->removed.contains(hashed.text))
            break;
    }
    return nullptr;
}

bool WorkflowVariables::hidden(const Layer* layer, const Key& key) const
{
    // Stops at the entry's own layer, so entries of the top are not hidden by anything. The cost
    // for other entries grows with the number of layers above.
    for (const Layer* upper = &m_top; upper && upper != layer; upper = below(upper)) {
        if (upper->values.contains(key) || (!upper->removed.isEmpty() && upper->removed.contains(key.text)))
            return true;
    }
    return false;
}

WorkflowVariables::const_iterator WorkflowVariables::constFind(const QString& key) const
{
    const Layer* layer = nullptr;
    Hash::const_iterator at;
    if (!lookup(key, &layer, &at))
        return cend();
    return const_iterator(this, layer, at);
}

WorkflowVariables::const_iterator WorkflowVariables::constFind(const Name& name) const
{
    // A hash made with another seed would miss keys that are present, so the text is hashed again.
    if (name.m_seed != currentSeed())
        return constFind(name.m_key.text);
    const Layer* layer = nullptr;
    Hash::const_iterator at;
    if (!lookupHashed(name.m_key, &layer, &at))
        return cend();
    return const_iterator(this, layer, at);
}

WorkflowVariables::const_iterator WorkflowVariables::cbegin() const
{
    const_iterator first(this, &m_top, m_top.values.cbegin());
    first.settle();
    return first;
}

qsizetype WorkflowVariables::size() const
{
    if (!m_below)
        return m_top.values.size();
    // Adding up the layers' sizes would be wrong: a top with a over a layer with a and b holds 2
    // variables, not 3, and 1 once b is removed.
    qsizetype count = 0;
    for (auto it = cbegin(); it != cend(); ++it)
        ++count;
    return count;
}

QVariantMap WorkflowVariables::toMap() const
{
    // Built in key order, each entry placed at the end without a search.
    std::vector<const_iterator> sorted;
    for (auto it = cbegin(); it != cend(); ++it)
        sorted.push_back(it);
    // Sorts iterators, so the values themselves stay in place until they go into the map.
    std::sort(sorted.begin(), sorted.end(), [](const const_iterator& a, const const_iterator& b) {
        return a.key() < b.key();
    });
    QVariantMap map;
    for (const const_iterator& it : sorted)
        map.insert(map.cend(), it.key(), it.value());
    return map;
}

QStringList WorkflowVariables::keys() const
{
    QStringList keys;
    for (auto it = cbegin(); it != cend(); ++it)
        keys.append(it.key());
    std::sort(keys.begin(), keys.end());
    return keys;
}

QVariantMap WorkflowVariables::withPrefix(const QString& prefix) const
{
    QVariantMap found;
    for (auto it = cbegin(); it != cend(); ++it) {
        if (it.key().startsWith(prefix))
            found.insert(it.key(), it.value());
    }
    return found;
}

void WorkflowVariables::insertHashed(const Key& key, const QVariant& value)
{
    m_top.values.insert(key, value);
    // Keeps the rule that a layer's removed keys are not also among its values.
    if (!m_top.removed.isEmpty())
        m_top.removed.remove(key.text);
    wrote(key);
}

void WorkflowVariables::insert(const QString& key, const QVariant& value)
{
    insertHashed(keyOf(key), value);
}

void WorkflowVariables::insert(const Name& name, const QVariant& value)
{
    if (name.m_seed == currentSeed())
        insertHashed(name.m_key, value);
    else
        insertHashed(keyOf(name.m_key.text), value);
}

void WorkflowVariables::insert(const QVariantMap& values)
{
    // One detach and no growth on the way.
    if (!values.isEmpty())
        m_top.values.reserve(m_top.values.size() + values.size());
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        insert(it.key(), it.value());
}

void WorkflowVariables::insert(const WorkflowVariables& values)
{
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        insert(it.key(), it.value());
}

// Erases the top's own entry, then marks the key as removed if a lower layer still has it, since
// frozen layers cannot be changed. A key held only by the top leaves no mark; one held by both is
// erased and marked, and still counts as 1. Removals are not recorded as writes.
qsizetype WorkflowVariables::remove(const QString& key)
{
    const bool inTop = m_top.values.remove(probe(key));
    if (!m_below)
        return inTop ? 1 : 0;
    if (!inTop && m_top.removed.contains(key))
        return 0;
    // The top no longer holds it: whatever the look-up finds lies below.
    const bool lower = lookup(key) != nullptr;
    if (lower)
        m_top.removed.insert(key);
    return inTop || lower ? 1 : 0;
}

QVariant WorkflowVariables::take(const QString& key)
{
    if (!m_below)
        return m_top.values.take(probe(key));
    // A frozen layer cannot give its value up, so the value is copied first and the key hidden
    // afterwards. The other order would return an invalid value.
    QVariant taken = value(key);
    remove(key);
    return taken;
}

void WorkflowVariables::clear()
{
    m_top.values.clear();
    m_top.removed.clear();
    // Drops only this object's hold on the frozen layers; copies that share them keep theirs. The
    // record of writes is left as it is.
    m_below.reset();
}

QVariant& WorkflowVariables::operator[](const QString& key)
{
    // Recorded before the reference is handed out, because a later assignment through it passes no
    // code of this class.
    if (m_written)
        wrote(keyOf(key));
    const auto own = m_top.values.find(probe(key));
    if (own != m_top.values.end())
        return own.value();
    // A lower layer's value is copied up, so that changes through the
    // reference stay on this side.
    const QVariant start = m_below ? value(key) : QVariant();
    // The start value was read while the mark still stood, so a removed key starts invalid.
    // Clearing the mark first would bring back the lower layer's old value.
    if (!m_top.removed.isEmpty())
        m_top.removed.remove(key);
    return m_top.values[keyOf(key)] = start;
}

void WorkflowVariables::pushFrozen(Hash values, QSet<QString> removed, const Presence& present)
{
    auto frozen = std::make_shared<Frozen>();
    frozen->present = present;
    frozen->values = std::move(values);
    frozen->removed = std::move(removed);
    // Worked out before m_below is moved away on the next line. Over a chain of depth 3 the new
    // layer has depth 4.
    frozen->depth = m_below ? m_below->depth + 1 : 1;
    frozen->below = std::move(m_below);
    m_below = std::move(frozen);
}

void WorkflowVariables::startChild(const QVariantMap& given)
{
    // An empty top adds no layer, which keeps the chain short. Moving the hash keeps its data
    // shared with the parent, whose next write detaches the parent's side.
    if (!m_top.values.isEmpty() || !m_top.removed.isEmpty()) {
        // Must come before the move, which takes the values away.
        const Presence present = presenceOf(m_top.values);
        pushFrozen(std::move(m_top.values), std::move(m_top.removed), present);
        m_top = Layer();
    }
    // Checked between the two possible pushes, so the finished chain is at most 8 deep. With both
    // pushes each time, depth goes 2, 4, 6, 8; the next child reaches 9 here, is flattened to 1
    // and ends at 2.
    if (m_below && m_below->depth >= maxFrozenDepth) {
        Hash flat;
        flat.reserve(size());
        for (auto it = cbegin(); it != cend(); ++it)
            flat.insert(it.hashedKey(), it.value());
        // Only after the loop, whose iterators point into these layers. The flat layer needs no
        // removed keys, as iteration has already left hidden ones out.
        m_below.reset();
        const Presence present = presenceOf(flat);
        pushFrozen(std::move(flat), {}, present);
    }
    // With 15 entries the values go into the top, with 16 they become a layer and the top stays
    // empty.
    if (given.size() >= sharedLayerMinimum) {
        HashedLayer layer = sharedHashed(given);
        pushFrozen(std::move(layer.values), {}, layer.present);
        return;
    }
    // Written straight into the hash, past insert(), so they are not recorded. The top is empty
    // here, so there are no removal marks to clear.
    for (auto it = given.cbegin(); it != given.cend(); ++it)
        m_top.values.insert(keyOf(it.key()), it.value());
}

void WorkflowVariables::recordWrites()
{
    m_written = std::make_unique<std::vector<Key>>();
}

QList<WorkflowVariables::Name> WorkflowVariables::writtenNames() const
{
    QList<Name> names;
    if (!m_written)
        return names;
    // Ordered by hash, repeats lie side by side.
    std::vector<const Key*> sorted;
    sorted.reserve(m_written->size());
    for (const Key& key : std::as_const(*m_written))
        sorted.push_back(&key);
    std::sort(sorted.begin(), sorted.end(), [](const Key* a, const Key* b) { return a->hash < b->hash; });
    names.reserve(qsizetype(sorted.size()));
    for (size_t i = 0; i < sorted.size(); ++i) {
        const Key& key = *sorted[i];
        bool repeat = false;
        // Different keys can share a hash and lie mixed, as in a, b, a. Comparing with the
        // neighbour alone would miss the second a, so the scan goes back over the whole run of
        // equal hashes.
        for (size_t j = i; j > 0 && sorted[j - 1]->hash == key.hash && !repeat; --j)
            repeat = *sorted[j - 1] == key;
        if (!repeat)
            names.append(Name(key));
    }
    return names;
}

namespace {

// Whether the variables hold exactly these entries (of a map or of other
// variables), by their values.
template <typename Entries>
bool holdsExactly(const WorkflowVariables& variables, const Entries& entries)
{
    // Keys are unique on both sides, so equal counts and every entry found leave no room for extra
    // variables. Without this check, a and b would equal a alone.
    if (variables.size() != entries.size())
        return false;
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        const auto found = variables.constFind(it.key());
        if (found == variables.cend() || !(found.value() == it.value()))
            return false;
    }
    return true;
}

} // namespace

bool operator==(const WorkflowVariables& a, const WorkflowVariables& b)
{
    // Without lower layers remove() leaves no marks, so the two hashes are the whole contents.
    if (!a.m_below && !b.m_below)
        return a.m_top.values == b.m_top.values;
    return holdsExactly(a, b);
}

bool operator==(const WorkflowVariables& a, const QVariantMap& b)
{
    return holdsExactly(a, b);
}

} // namespace tesk::workflow
