#pragma once

#include <QtCore/QByteArray>

namespace testsupport {

// Deterministic bytes that make any reordering or loss visible; another
// seed gives other bytes.
inline QByteArray patternedBytes(qsizetype size, quint32 seed = 0x9e3779b9u)
{
    QByteArray data(size, Qt::Uninitialized);
    quint32 state = seed;
    for (qsizetype i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        data[i] = char(state >> 24);
    }
    return data;
}

} // namespace testsupport
