#pragma once

#include <QtCore/QHash>
#include <QtCore/QString>

#include <initializer_list>
#include <utility>

namespace tesk::rest {

// What a value without a name converts to.
inline const QString CONTENT_INVALID = QStringLiteral("content_invalid");

// The names of an enumeration whose value 0 stands for an unknown name.
// Names compare exactly, with case. Built once; any thread may read it.
template<typename Enum>
class EnumNames
{
public:
    EnumNames(std::initializer_list<std::pair<QString, Enum>> names)
    {
        for (const auto& [name, value] : names)
            m_values.insert(name, value);
    }

    // The value of a name; 0 for any other text.
    Enum fromName(const QString& name) const { return m_values.value(name, Enum(0)); }
    // The name of a value; CONTENT_INVALID for a value without one.
    QString name(Enum value) const { return m_values.key(value, CONTENT_INVALID); }

private:
    QHash<QString, Enum> m_values;
};

} // namespace tesk::rest
