#pragma once

#include <QtCore/QAtomicInteger>
#include <QtCore/QDebug>
#include <QtCore/QString>

#include <string>
#include <type_traits>
#include <utility>

namespace Log {

// One named value of a log call, already rendered as text.
struct LogParameter
{
    LogParameter(const QString& name, QString value)
        : name(name)
        , value(std::move(value))
    {
    }

    // ", name='value'": follows the message text directly.
    QString toString() const;
    void appendTo(QString& text) const;

    QString name;
    QString value;
};

namespace detail {

template<typename T, typename = void>
struct HasDebugStream : std::false_type
{
};

template<typename T>
struct HasDebugStream<T, std::void_t<decltype(std::declval<QDebug&>() << std::declval<const T&>())>>
    : std::true_type
{
};

template<typename T>
struct IsAtomicInteger : std::false_type
{
};

template<typename I>
struct IsAtomicInteger<QAtomicInteger<I>> : std::true_type
{
};

template<>
struct IsAtomicInteger<QAtomicInt> : std::true_type
{
};

QString trimmed(QString&& text);

} // namespace detail

// Renders a value the way every log line shows it: texts as they are, byte
// strings as UTF-8, everything else through Qt's debug stream without
// automatic blanks. Enumerations without Qt metadata show their number.
template<typename T>
LogParameter createLogParameter(const QString& name, const T& value)
{
    if constexpr (std::is_same_v<T, QString>) {
        return LogParameter(name, value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return LogParameter(name, QString::fromStdString(value));
    } else if constexpr (std::is_convertible_v<const T&, const char*> && !std::is_null_pointer_v<T>) {
        const char* bytes = value;
        return LogParameter(name, bytes ? QString::fromUtf8(bytes) : QString());
    } else {
        QString text;
        QDebug stream(&text);
        stream.nospace();
        if constexpr (detail::IsAtomicInteger<T>::value)
            stream << value.loadRelaxed();
        else if constexpr (std::is_enum_v<T> && !detail::HasDebugStream<T>::value)
            stream << static_cast<std::underlying_type_t<T>>(value);
        else
            stream << value;
        return LogParameter(name, detail::trimmed(std::move(text)));
    }
}

} // namespace Log
