/*
 * Prints Qt values in GoogleTest messages through global overloads, which argument-dependent
 * lookup finds beside the Qt types; list elements go back through GoogleTest, so nested values use
 * them too.
 */
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QDebug>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <gtest/gtest-printers.h>

#include <ostream>

// Readable GoogleTest failure messages for Qt values.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QByteArray& bytes, std::ostream* os)
{
    *os << '"' << bytes.toStdString() << '"';
}

template<typename T>
void PrintTo(const QList<T>& list, std::ostream* os)
{
    *os << '{';
    for (qsizetype i = 0; i < list.size(); ++i) {
        // No separator before the first element: 1 and 2 give {1, 2}, an empty list {}.
        if (i)
            *os << ", ";
        *os << testing::PrintToString(list.at(i));
    }
    *os << '}';
}

inline void PrintTo(const QVariant& value, std::ostream* os)
{
    QString text;
    // The temporary QDebug ends with this statement, so text is complete when read below.
    QDebug(&text).nospace() << value;
    *os << text.toStdString();
}

inline void PrintTo(const QVariantMap& map, std::ostream* os)
{
    // The explicit QVariant selects the overload above instead of calling this one again.
    PrintTo(QVariant(map), os);
}
